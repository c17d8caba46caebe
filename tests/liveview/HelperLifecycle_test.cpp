// The helper's life seen from Orlamere: the region, the start, the output in the log, restarts (also of a
// helper that was killed or does not quit), the hourly restart, a second copy, and the quit.
#include "app/App.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestWait.h"
#include "liveview/HelperShare.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"
#include "liveview/cRestartBackgroundTimer.h"

#include <QFile>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

using namespace PrismelChannel;
using Fixtures::LogCapture;

namespace {

const QString kReady = QStringLiteral("tlBl: CI Message: Core Image Ready 1.0.4 (64bit)");

bool Alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

struct QueuedFrame;

class HelperLifecycle : public ::testing::Test
{
protected:
    void SetUp() override
    {
        region_ = Fixtures::UseOwnPrismelRegion();
        PictureManipulation::HelperPathOverride = Fixtures::PrismelPath();
    }
    void TearDown() override
    {
        PictureManipulation::Release();
        PictureManipulation::HelperPathOverride.clear();
        shm_unlink(region_.c_str());
    }
    // A script standing in for the helper.
    QString Script(const QString& body)
    {
        const QString path = dir_.path() + QStringLiteral("/helper") + QString::number(++scripts_);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // Posts a small JPEG request through Orlamere's view and waits for the answer.
    uint8_t RoundTrip()
    {
        uint8_t* base = PictureManipulation::CIDataMapping->Memory();
        const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
        PostJPEGRequest(base, reinterpret_cast<const uint8_t*>(jpeg.constData()), uint32_t(jpeg.size()), {});
        EXPECT_TRUE(Fixtures::WaitForState(base, {kReplyReady, kFailed}));
        return LoadState(base);
    }

    qint64 FrameWaitingOnAHungHelper(const QByteArray& jpeg, std::unique_ptr<QueuedFrame>& frame, QElapsedTimer& clock);

    std::string region_;
    QTemporaryDir dir_;
    int scripts_ = 0;
};

} // namespace

TEST_F(HelperLifecycle, SetUpCreatesThePrivateRegionAndStartsTheHelper)
{
    LogCapture log;
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(PictureManipulation::CoreImageSharedMemory);
    struct stat st {};
    ASSERT_EQ(::fstat(PictureManipulation::CoreImageSharedMemory->Descriptor(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(st.st_size), PrismelChannel::kRegionSize);
    ASSERT_TRUE(PictureManipulation::CIDataMapping);
    EXPECT_EQ(PictureManipulation::CIDataMapping->Size(), 1'500'000u);
    EXPECT_EQ(LoadState(PictureManipulation::CIDataMapping->Memory()), kIdle);
    EXPECT_TRUE(PictureManipulation::restartBackgroundTimer);
    EXPECT_TRUE(PictureManipulation::CICriticalSection);

    ASSERT_TRUE(log.WaitFor(kReady)) << log.Lines().join('\n').toStdString();
    EXPECT_EQ(RoundTrip(), kReplyReady);
    EXPECT_EQ(Get16(PictureManipulation::CIDataMapping->Memory(), kWidthOffset), 64);
}

TEST_F(HelperLifecycle, RegionLeftByAnEarlierRunIsTakenOver)
{
    {
        bool created = false;
        auto left = Region::CreateOrOpen(region_, created);
        ASSERT_TRUE(left && left->Prepare(kRegionSize));
        auto view = left->MapView(64);
        StoreState(view->Memory(), kPosted); // a request nobody answered
    }
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(PictureManipulation::CIDataMapping);
    EXPECT_EQ(LoadState(PictureManipulation::CIDataMapping->Memory()), kIdle);
    EXPECT_TRUE(Globals::PrismelShell);
}

TEST_F(HelperLifecycle, SecondCopyOfTheProgramQuitsAtOnce)
{
    bool created = false;
    auto held = Region::CreateOrOpen(region_, created);
    ASSERT_TRUE(held && held->TryLockExclusive()); // what the running copy holds

    LogCapture log;
    try {
        PictureManipulation::setupCoreImage();
        FAIL() << "start-up went on";
    } catch (const cStartupAbort& abort) {
        EXPECT_NE(abort.exitCode, 0);
    }
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Orlamere is already running for this user; this copy quits.")));
    EXPECT_FALSE(Globals::PrismelShell);
    EXPECT_FALSE(PictureManipulation::CoreImageSharedMemory);
}

TEST_F(HelperLifecycle, RestartAfterTheHelperWasKilled)
{
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    const qint64 first = Globals::PrismelShell->ProcessID();
    ::kill(pid_t(first), SIGKILL);
    Globals::PrismelShell->WaitForEnd(5000);

    PictureManipulation::restartHelper();
    ASSERT_TRUE(Globals::PrismelShell && Globals::PrismelShell->IsRunning());
    EXPECT_NE(Globals::PrismelShell->ProcessID(), first);
    EXPECT_EQ(RoundTrip(), kReplyReady);
}

// A helper that ignores the quit state is ended before the new one starts, so two never share the region.
TEST_F(HelperLifecycle, HelperThatDoesNotQuitIsEndedBeforeTheNewOneStarts)
{
    PictureManipulation::HelperPathOverride = Script(QStringLiteral("exec sleep 60"));
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    const qint64 stubborn = Globals::PrismelShell->ProcessID();

    LogCapture log;
    PictureManipulation::restartHelper();
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: background shell refused to shutdown")));
    EXPECT_FALSE(Alive(stubborn));
    ASSERT_TRUE(Globals::PrismelShell);
    EXPECT_NE(Globals::PrismelShell->ProcessID(), stubborn);
    EXPECT_EQ(LoadState(PictureManipulation::CIDataMapping->Memory()), kIdle);
}

TEST_F(HelperLifecycle, OutputLinesReachTheLogWithoutNoise)
{
    PictureManipulation::HelperPathOverride = Script(QStringLiteral(
        "printf 'first\\n\\nsecond\\nsome VPA info: x\\nPrismel[12] noise\\nDOMHTMLParamElement is implemented y\\n"
        "WebBaseNetscapePluginView is implemented z\\nthird\\n'; exec sleep 60"));
    LogCapture log;
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(log.WaitFor(QStringLiteral("tlBl: CI Message: third")));
    EXPECT_EQ(log.Lines().filter(QStringLiteral("CI Message")),
              (QStringList{"tlBl: CI Message: first", "tlBl: CI Message: second", "tlBl: CI Message: third"}));
}

TEST_F(HelperLifecycle, HourlyRestartAfterEachChangeOfTheHour)
{
    // No helper running: each restart only says so.
    cRestartBackgroundTimer timer;
    EXPECT_EQ(timer.Period(), 300000);
    EXPECT_EQ(timer.Mode(), cTimer::ModeMultiple);
    const QDate day(2026, 3, 2);
    timer.lastRestartCheck = QDateTime(day, QTime(10, 58));
    LogCapture log;
    auto restarts = [&] { return log.Lines().filter(QStringLiteral("restarting image processor helper process.")).size(); };

    timer.Event_Action(QDateTime(day, QTime(11, 3)));
    EXPECT_EQ(restarts(), 1);
    EXPECT_EQ(timer.lastRestartCheck, QDateTime(day, QTime(11, 3)));
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: there was no background process to restart. Nothing done.")));
    for (int minute : {8, 33, 58})
        timer.Event_Action(QDateTime(day, QTime(11, minute)));
    EXPECT_EQ(restarts(), 1);
    timer.Event_Action(QDateTime(day, QTime(12, 3)));
    EXPECT_EQ(restarts(), 2);
    timer.Event_Action(QDateTime(day.addDays(1), QTime(12, 3))); // a day later, the same hour
    EXPECT_EQ(restarts(), 2);
}

TEST_F(HelperLifecycle, ShutDownTellsTheHelperToQuitAndRemovesTheRegion)
{
    PictureManipulation::setupCoreImage();
    ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    const qint64 helper = Globals::PrismelShell->ProcessID();
    auto own = Region::Open(region_);
    ASSERT_TRUE(own);
    auto view = own->MapView(64);

    PictureManipulation::shutdownHelper();
    EXPECT_EQ(LoadState(view->Memory()), kQuit);
    EXPECT_FALSE(Globals::PrismelShell);
    EXPECT_FALSE(PictureManipulation::CIDataMapping);
    EXPECT_FALSE(PictureManipulation::CoreImageSharedMemory);
    EXPECT_FALSE(Region::Open(region_)); // the name is gone
    EXPECT_FALSE(Alive(helper));

    LogCapture log;
    PictureManipulation::restartHelper();
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: there was no background process to restart. Nothing done.")));
}

// The quit removes the region whatever became of the helper: one that died, or none left at all.
TEST_F(HelperLifecycle, QuitRemovesTheRegionWhateverBecameOfTheHelper)
{
    for (const bool shellLeft : {true, false}) {
        SCOPED_TRACE(shellLeft ? "helper died" : "no helper");
        PictureManipulation::setupCoreImage();
        ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
        const qint64 helper = Globals::PrismelShell->ProcessID();
        ::kill(pid_t(helper), SIGKILL);
        ASSERT_TRUE(Globals::PrismelShell->WaitForEnd(5000));
        if (!shellLeft)
            Globals::PrismelShell.reset();

        PictureManipulation::shutdownHelper();
        EXPECT_FALSE(Region::Open(region_)) << "the region is left in /dev/shm";
        EXPECT_FALSE(Globals::PrismelShell);
        PictureManipulation::Release();
    }
}

namespace {

// A frame adjusted on the helper's queue, as a driver's is.
struct QueuedFrame
{
    explicit QueuedFrame(const QByteArray& jpeg)
    {
        PictureManipulation::RunOnHelperQueue([this, jpeg] {
            PictureManipulation::AdjustmentOrder order;
            order.camera = this;
            order.cameraName = QStringLiteral("Queued");
            picture = PictureManipulation::AdjustOnWorker(order, jpeg, {}).picture;
            done = true;
        });
    }
    // Waits without running the event loop.
    bool WaitDone(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!done && !deadline.hasExpired())
            QThread::msleep(2);
        return done;
    }
    std::atomic<bool> done{false};
    QImage picture;
};

} // namespace

// Replaces the helper by one that never answers and has a frame of the helper's queue wait on it; the hung
// helper's process ID, 0 when that did not come about. `clock` starts before the frame posts, so a frame that
// waits out its reply time-out shows at least that time on it.
qint64 HelperLifecycle::FrameWaitingOnAHungHelper(const QByteArray& jpeg, std::unique_ptr<QueuedFrame>& frame,
                                                  QElapsedTimer& clock)
{
    const qint64 hung = Fixtures::HangTheHelper(dir_);
    auto own = Region::Open(region_);
    if (!hung || !own)
        return 0;
    const auto view = own->MapView(64);
    clock.start();
    frame = std::make_unique<QueuedFrame>(jpeg);
    return Fixtures::WaitForState(view->Memory(), {kPosted}) ? hung : 0;
}

// A restart (hourly, the menu item, the button) and the quit come from the event loop: neither waits while a
// worker's frame waits on a helper that takes its time. That frame gets nothing; the helper busy with it is
// ended at once; a restart's new helper serves the next frame.
TEST_F(HelperLifecycle, RestartAndQuitDoNotWaitBehindAFrameTheHelperIsSlowWith)
{
    // The frame waited on is a first large one: waiting it out would take its allowance, far longer than a
    // restart or a quit takes on a loaded machine.
    const Fixtures::FirstLargeFrame large;
    ASSERT_GT(large.allowanceMs, 2 * kLoadedMachineMarginMs);
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48));
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "restart");
        PictureManipulation::setupCoreImage();
        std::unique_ptr<QueuedFrame> waiting;
        QElapsedTimer clock;
        const qint64 slow = FrameWaitingOnAHungHelper(large.jpeg, waiting, clock);
        ASSERT_NE(slow, 0);
        QueuedFrame& frame = *waiting;

        if (quit)
            PictureManipulation::shutdownHelper();
        else
            PictureManipulation::restartHelper();
        EXPECT_LT(clock.elapsed(), large.allowanceMs) << "waited out the frame's reply time-out";
        ASSERT_TRUE(frame.WaitDone(int(large.allowanceMs) + kLoadedMachineMarginMs));
        EXPECT_LT(clock.elapsed(), large.allowanceMs) << "the frame waited out its reply time-out";
        EXPECT_TRUE(frame.picture.isNull());
        EXPECT_TRUE(WaitUntil([&] { return !Alive(slow); }));
        if (quit) {
            EXPECT_FALSE(Region::Open(region_));
        } else {
            ASSERT_TRUE(Globals::PrismelShell);
            EXPECT_NE(Globals::PrismelShell->ProcessID(), slow);
            QueuedFrame next(jpeg);
            ASSERT_TRUE(next.WaitDone(10000));
            EXPECT_EQ(next.picture.size(), QSize(64, 48));
        }
        PictureManipulation::Release();
    }
}

// A worker's frame waits on a helper whose process then ends: it stops waiting at once, without the event
// loop's help (here a first large frame, allowed several seconds), and the event loop starts a new helper.
TEST_F(HelperLifecycle, AFrameWaitingOnAHelperThatDiesStopsWaitingAtOnce)
{
    const Fixtures::FirstLargeFrame large;
    ASSERT_GT(large.allowanceMs, 2 * kLoadedMachineMarginMs);
    PictureManipulation::setupCoreImage();
    std::unique_ptr<QueuedFrame> waiting;
    QElapsedTimer clock;
    const qint64 slow = FrameWaitingOnAHungHelper(large.jpeg, waiting, clock);
    ASSERT_NE(slow, 0);
    QueuedFrame& frame = *waiting;

    ::kill(pid_t(slow), SIGKILL);
    ASSERT_TRUE(frame.WaitDone(int(large.allowanceMs) + kLoadedMachineMarginMs));
    EXPECT_LT(clock.elapsed(), large.allowanceMs) << "the frame waited on a helper that was gone";
    EXPECT_TRUE(frame.picture.isNull());

    EXPECT_TRUE(WaitUntil([&] { return Globals::PrismelShell && Globals::PrismelShell->ProcessID() != slow; }));
    QueuedFrame next(Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48)));
    ASSERT_TRUE(WaitUntil([&] { return next.done.load(); }, 10000));
    EXPECT_EQ(next.picture.size(), QSize(64, 48));
}

namespace {

// A camera's frames adjusted on the helper's queue as a driver's are, each waited for while the event loop
// runs (it replaces a hung helper): why each came back as it did.
struct CameraOnTheQueue
{
    explicit CameraOnTheQueue(QString name) : name(std::move(name)) {}
    std::optional<PictureManipulation::AdjustOutcome> Adjust(const QByteArray& jpeg, int waitMs)
    {
        struct Done
        {
            std::atomic<bool> done{false};
            PictureManipulation::AdjustOutcome outcome{};
        };
        auto done = std::make_shared<Done>();
        PictureManipulation::AdjustmentOrder order;
        order.camera = this;
        order.cameraName = name;
        PictureManipulation::RunOnHelperQueue(
            [done, order, jpeg] {
                done->outcome = PictureManipulation::AdjustOnWorker(order, jpeg, {}).outcome;
                done->done = true;
            },
            this);
        if (!WaitUntil([&] { return done->done.load(); }, waitMs))
            return std::nullopt;
        return done->outcome;
    }
    const QString name;
};

} // namespace

namespace {

// Helpers stopped from outside while a camera's frame waits on them (SIGSTOP, as a debugger or a swapping
// machine would), each replaced by the next as the program replaces a hung one; the lines that put a camera on
// its plain-picture spell.
struct StoppedHelpers
{
    StoppedHelpers()
    {
        PictureManipulation::setupCoreImage();
        EXPECT_TRUE(Ready());
    }
    // The helper started after the last one stopped is ready: a helper's start-up is not counted in its
    // frame's wait.
    bool Ready() { return WaitUntil([&] { return log.Lines().count(kReady) >= started; }, 10000); }
    // Stops the running helper; false when there was none.
    bool Stop()
    {
        stopped = Globals::PrismelShell && Globals::PrismelShell->WaitForRunning(10000)
                      ? Globals::PrismelShell->ProcessID() : 0;
        return stopped > 0 && ::kill(pid_t(stopped), SIGSTOP) == 0;
    }
    // The stopped helper was ended and its replacement is ready.
    bool Replaced()
    {
        ++started;
        return WaitUntil([&] {
                   return Globals::PrismelShell && Globals::PrismelShell->ProcessID() != stopped && !Alive(stopped);
               })
               && Ready();
    }
    std::string SpellLines() const
    {
        return log.Lines().filter(QStringLiteral("took the picture helper too long")).join('\n').toStdString();
    }

    LogCapture log;
    int started = 1;
    qint64 stopped = 0;
};

std::string SpellLine(const QString& camera)
{
    return "tlBl: \"" + camera.toStdString()
           + "\" took the picture helper too long: shown without its adjustments for 30 s";
}

} // namespace

// A large camera whose frames the helper served in time, caught by helpers stopped from outside for longer
// than the reply time-out, with its frames served at its rate between: the hang is not its frames', so no
// plain-picture spell starts and the replacement adjusts its next frames. Caught again with only one frame of
// its served between, as a machine too slow for the camera serves a new helper's first frame and times out on
// the next, it is put on its spell; so is a camera whose frame of that size was never served in time.
TEST_F(HelperLifecycle, OnlyALargeCamerasOwnHangPutsItOnItsPlainPictureSpell)
{
    constexpr int kWidth = 1920, kHeight = 1088; // just above the frames any helper serves in time
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(kWidth, kHeight));
    // A frame's wait, whether or not it has the first-large-frame allowance, and a margin.
    const int waitMs = int(Fixtures::FirstFrameReplyTimeoutMs(jpeg, QSize(kWidth, kHeight))) + kLoadedMachineMarginMs;
    ASSERT_GT(waitMs, Fixtures::HelperReplyTimeoutMs() + kLoadedMachineMarginMs) << "not a large frame";
    using Outcome = PictureManipulation::AdjustOutcome;
    StoppedHelpers helpers;

    CameraOnTheQueue yard(QStringLiteral("Big Yard"));
    ASSERT_EQ(yard.Adjust(jpeg, waitMs), Outcome::Adjusted);
    // Its rate between the hangs (one more, in case a loaded machine serves a new helper's first frame only
    // inside its allowance), then a single frame.
    for (const int between : {cHelperShare::kServedToClear + 1, 1}) {
        SCOPED_TRACE(between);
        ASSERT_TRUE(helpers.Stop());
        EXPECT_EQ(yard.Adjust(jpeg, waitMs), Outcome::HeldBack) << "caught by the hang";
        ASSERT_TRUE(helpers.Replaced());
        EXPECT_EQ(helpers.SpellLines(), "");
        for (int n = 0; n < between; ++n)
            ASSERT_EQ(yard.Adjust(jpeg, waitMs), Outcome::Adjusted)
                << "the replacement does not adjust the camera's frames";
    }
    ASSERT_TRUE(helpers.Stop());
    EXPECT_EQ(yard.Adjust(jpeg, waitMs), Outcome::HeldBack);
    EXPECT_EQ(helpers.SpellLines(), SpellLine(yard.name));
    EXPECT_EQ(yard.Adjust(jpeg, kLoadedMachineMarginMs), Outcome::HelperUnavailable);
    ASSERT_TRUE(helpers.Replaced());

    // A camera whose frame of that size was never served in time.
    CameraOnTheQueue porch(QStringLiteral("Porch"));
    ASSERT_TRUE(helpers.Stop());
    EXPECT_EQ(porch.Adjust(jpeg, waitMs), Outcome::HeldBack);
    EXPECT_EQ(helpers.SpellLines(), SpellLine(yard.name) + "\n" + SpellLine(porch.name));
    EXPECT_EQ(porch.Adjust(jpeg, kLoadedMachineMarginMs), Outcome::HelperUnavailable);
}

// Two large cameras served in time whose frames then each time the helper out (a slowed machine, a heavy
// adjustment sent to both), in turn, each time-out replacing the helper: each is put on its spell at its
// second time-out, whatever the other did between, rather than the two taking turns at hanging new helpers.
TEST_F(HelperLifecycle, TwoCamerasThatEachTimeTheHelperOutInTurnAreBothPutOnTheirSpell)
{
    constexpr int kWidth = 1920, kHeight = 1088;
    const QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(kWidth, kHeight));
    const int waitMs = int(Fixtures::FirstFrameReplyTimeoutMs(jpeg, QSize(kWidth, kHeight))) + kLoadedMachineMarginMs;
    using Outcome = PictureManipulation::AdjustOutcome;
    StoppedHelpers helpers;

    CameraOnTheQueue north(QStringLiteral("North Wall")), south(QStringLiteral("South Wall"));
    ASSERT_EQ(north.Adjust(jpeg, waitMs), Outcome::Adjusted);
    ASSERT_EQ(south.Adjust(jpeg, waitMs), Outcome::Adjusted);
    std::string spells;
    for (const int round : {1, 2}) {
        for (CameraOnTheQueue* camera : {&north, &south}) {
            SCOPED_TRACE(camera->name.toStdString() + " round " + std::to_string(round));
            ASSERT_TRUE(helpers.Stop());
            EXPECT_EQ(camera->Adjust(jpeg, waitMs), Outcome::HeldBack);
            if (round == 2)
                spells += (spells.empty() ? "" : "\n") + SpellLine(camera->name);
            EXPECT_EQ(helpers.SpellLines(), spells);
            ASSERT_TRUE(helpers.Replaced());
        }
    }
    EXPECT_EQ(north.Adjust(jpeg, kLoadedMachineMarginMs), Outcome::HelperUnavailable);
    EXPECT_EQ(south.Adjust(jpeg, kLoadedMachineMarginMs), Outcome::HelperUnavailable);
}
