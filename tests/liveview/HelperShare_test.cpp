// The helper's time shared among cameras: the one that used it least lately goes first, a slow request counts
// only for moments and not at all on a new helper, the plain-picture spell after a time-out its camera is to
// blame for, the first-large-frame allowance; and two cameras on the real helper, one of them sending tiny JPEGs
// that claim 8K frames.
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestWait.h"
#include "liveview/HelperShare.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <iostream>

using namespace std::chrono_literals;
using Clock = cHelperShare::Clock;

namespace {

int kGate = 0, kPorch = 0, kYard = 0;
const cHelperShare::Key gate = &kGate, porch = &kPorch, yard = &kYard;
constexpr uint64_t k8 = 7680ull * 4320, k4 = 3840ull * 2160;
using Served = cHelperShare::Served;

} // namespace

TEST(HelperShare, ATimeOutBeginsASpellThatDoublesWhileTheyGoOn)
{
    cHelperShare share;
    const Clock::time_point t0{};
    const struct
    {
        std::chrono::seconds at, spell;
    } timeouts[] = {{1s, 30s}, {40s, 60s}, {110s, 120s}, {240s, 240s}, {490s, 240s}, {490s + 240s + 601s, 30s}};
    for (const auto& t : timeouts) {
        SCOPED_TRACE(t.at.count());
        EXPECT_EQ(share.Outcome(gate, Served::TimedOut, k8, false, t0 + t.at), t.spell);
        EXPECT_TRUE(share.OnSpell(gate, t0 + t.at + t.spell - 1s));
        EXPECT_FALSE(share.OnSpell(porch, t0 + t.at + 1s)) << "other cameras go on";
        EXPECT_FALSE(share.OnSpell(gate, t0 + t.at + t.spell));
    }
    share.ForgetUse();
    EXPECT_TRUE(share.OnSpell(gate, t0 + 490s + 240s + 601s + 1s)) << "a new helper does not end a spell";
}

// Of the cameras whose requests wait, the one that used the helper least lately goes first, with its oldest
// request; a camera that used it much (one slow request, or many) is not held back for long once it stops.
TEST(HelperShare, TheCameraThatUsedTheHelperLeastLatelyGoesFirst)
{
    const Clock::time_point t0{};
    cHelperShare share;
    EXPECT_EQ(share.Next({gate, porch, gate}, t0), 0u) << "none has used it: the oldest request";
    share.Charge(gate, 400ms, t0);
    share.Charge(porch, 20ms, t0);
    EXPECT_EQ(share.Next({gate, porch, gate, yard, porch}, t0), 3u) << "yard has used nothing";
    EXPECT_EQ(share.Next({gate, porch, gate, porch}, t0), 1u) << "porch's oldest request";
    EXPECT_EQ(share.Next({gate, nullptr}, t0), 1u) << "an ask of no camera's goes first";

    // One slow request (a cold helper's first 8K frame) against steady small ones: its camera is behind them
    // for a few seconds only, whatever else it has done.
    cHelperShare slow;
    slow.Charge(gate, 1900ms, t0);
    for (auto at = t0; at <= t0 + 20s; at += 100ms)
        slow.Charge(porch, 10ms, at);
    EXPECT_EQ(slow.Next({gate, porch}, t0 + 1s), 1u);
    const Clock::time_point back = t0 + 6s;
    EXPECT_EQ(slow.Next({gate, porch}, back), 0u) << "the slow request still counts after 6 s";
    EXPECT_LT(slow.RecentUse(gate, back), 0.1);

    // Two busy cameras: each turn goes to the one that used less, so their uses stay close.
    cHelperShare busy;
    Clock::time_point now = t0;
    std::chrono::milliseconds used[2] = {};
    const std::chrono::milliseconds cost[2] = {200ms, 10ms};
    const cHelperShare::Key both[2] = {gate, porch};
    for (int turn = 0; turn < 400; ++turn) {
        const size_t next = busy.Next({gate, porch}, now);
        now += cost[next];
        used[next] += cost[next];
        busy.Charge(both[next], cost[next], now);
    }
    EXPECT_NEAR(double(used[0].count()), double(used[1].count()), 2 * 200.0 + 50) << "each gets about half the helper, within a request or two";

    // A new helper starts everyone afresh; the quick camera's request then goes before the slow one's, however
    // old that one is.
    busy.ForgetUse();
    EXPECT_EQ(busy.RecentUse(gate, now), 0);
    EXPECT_EQ(busy.RecentUse(porch, now), 0);
    EXPECT_EQ(busy.Next({gate, porch}, now), 1u);
}

// The first-large-frame allowance is not granted again, on any later helper and after any spell, for a size
// the camera timed out with inside it or was put on its spell at (nor for larger ones), until a frame of that
// size has been served; a time-out another hang is to blame for takes nothing away.
TEST(HelperShare, TheAllowanceIsNotGrantedAgainForASizeTheCameraTimedOutWithOrWasSpelledAt)
{
    struct Step
    {
        cHelperShare::Key camera;
        Served served;
        uint64_t pixels;
        bool allowance = false; // the time-out came inside the allowance
        int frames = 1;
    };
    constexpr uint64_t k1440 = 2560ull * 1440;
    const struct
    {
        const char* name;
        std::vector<Step> steps;
        // Granted for gate's frames of k1440, k4 and k8, and for porch's of k8.
        bool k1440Granted, k4Granted, k8Granted;
    } cases[] = {
        {"nothing happened", {}, true, true, true},
        {"timed out at 4K inside the allowance", {{gate, Served::TimedOut, k4, true}}, true, false, false},
        {"... then a 4K frame served", {{gate, Served::TimedOut, k4, true}, {gate, Served::InTime, k4}}, true, true, true},
        {"spelled at its second 8K time-out, outside the allowance",
         {{gate, Served::InTime, k8}, {gate, Served::TimedOut, k8}, {gate, Served::TimedOut, k8}}, true, true, false},
        {"spelled at a size never served", {{gate, Served::InTime, k4}, {gate, Served::TimedOut, k8}}, true, true, false},
        {"spelled at 4K, then a 4K frame served", {{gate, Served::TimedOut, k4}, {gate, Served::InTime, k4}}, true, true, true},
        {"an 8K frame caught by a hang from elsewhere after its rate",
         {{gate, Served::InTime, k8, false, cHelperShare::kServedToClear}, {gate, Served::TimedOut, k8}}, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cHelperShare share;
        Clock::time_point now{};
        for (const Step& step : c.steps)
            for (int n = 0; n < step.frames; ++n) {
                share.Outcome(step.camera, step.served, step.pixels, step.allowance, now += 1s);
                share.ForgetUse(); // each time-out replaces the helper
            }
        now += cHelperShare::kLongestSpell + 1s; // every spell is over
        EXPECT_FALSE(share.OnSpell(gate, now));
        EXPECT_EQ(share.AllowanceAllowed(gate, k1440), c.k1440Granted);
        EXPECT_EQ(share.AllowanceAllowed(gate, k4), c.k4Granted);
        EXPECT_EQ(share.AllowanceAllowed(gate, k8), c.k8Granted);
        EXPECT_TRUE(share.AllowanceAllowed(porch, k8)) << "another camera keeps it";
        share.Forget(gate);
        EXPECT_TRUE(share.AllowanceAllowed(gate, k8)) << "a new camera at a deleted one's key starts afresh";
    }
}

// Whose time-out begins a spell: a camera whose frame times the helper out again with fewer than a handful of
// its frames served within the ordinary wait between (a machine too slow for it: a frame or two, or one served
// only inside a new helper's first-large-frame allowance), whatever happened meanwhile, or whose frame is of a
// size it was never served at; not a camera served at its rate since its last time-out, however often a hang
// from elsewhere catches it. Each time-out is followed by a new helper, as the program replaces a helper that
// timed out.
TEST(HelperShare, ACameraIsBlamedWhenItsFramesTimeTheHelperOutAgainWithNoneServedBetween)
{
    // Few: one frame short of its rate; AtRate: the frames that show it served at its rate; Later: past any spell.
    enum What { InTime, InAllowance, Few, AtRate, TimedOut, NewHelper, Deleted, Later };
    struct Step
    {
        What what;
        cHelperShare::Key camera = nullptr;
        uint64_t pixels = 0;
        std::chrono::seconds spell{0}; // of a time-out
        bool allowance = false;        // the time-out came with the first-large-frame allowance
    };
    const uint64_t small = PictureManipulation::kWarmFreePixels;
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"two cameras in turn, each blamed at its second time-out",
         {{InTime, gate, k8}, {InTime, porch, k8}, {TimedOut, gate, k8}, {NewHelper}, {TimedOut, porch, k8},
          {NewHelper}, {TimedOut, gate, k8, 30s}, {NewHelper}, {TimedOut, porch, k8, 30s}, {NewHelper}}},
        {"another replacement, and other cameras served, between one camera's hangs",
         {{InTime, gate, k8}, {TimedOut, gate, k8}, {NewHelper}, {AtRate, porch, k4}, {TimedOut, porch, small},
          {NewHelper}, {AtRate, yard, k8}, {TimedOut, gate, k8, 30s}, {NewHelper}}},
        {"hangs from elsewhere catching two cameras in turn, each served at its rate between, blame no one",
         {{InTime, gate, k4}, {InTime, porch, k8}, {TimedOut, gate, k4}, {NewHelper}, {AtRate, gate, k4},
          {TimedOut, porch, k8}, {NewHelper}, {AtRate, porch, k8}, {AtRate, gate, k4}, {TimedOut, gate, k4},
          {NewHelper}, {AtRate, gate, k4}, {TimedOut, porch, k8}, {NewHelper}, {AtRate, gate, k4},
          {TimedOut, gate, k4}}},
        {"a slow machine: a new helper serves one frame in time before the camera's next times it out",
         {{AtRate, gate, k8}, {TimedOut, gate, k8}, {NewHelper}, {InTime, gate, k8}, {TimedOut, gate, k8, 30s},
          {NewHelper}, {Later}, {InTime, gate, k8}, {InTime, gate, k8}, {TimedOut, gate, k8, 60s}, {NewHelper},
          {Later}, {AtRate, gate, k8}, {TimedOut, gate, k8}, {NewHelper}, {Few, gate, k8},
          {TimedOut, gate, k8, 120s}}},
        {"each new helper serves the camera's frame only inside its allowance",
         {{InAllowance, gate, k8}, {TimedOut, gate, k8}, {NewHelper}, {InAllowance, gate, k8},
          {TimedOut, gate, k8, 30s}, {NewHelper}, {AtRate, porch, k8}, {TimedOut, porch, k8}, {NewHelper},
          {InAllowance, porch, k8}, {InTime, porch, k8}, {TimedOut, porch, k8, 30s}, {NewHelper}, {Later},
          {InAllowance, gate, k8}, {Few, gate, k8}, {TimedOut, gate, k8, 60s}}},
        {"a size the camera was never served at",
         {{InTime, gate, k4}, {TimedOut, gate, k8, 30s}, {NewHelper}, {TimedOut, porch, k4, 30s}}},
        {"frames any helper serves in time are never to blame, nor do they count against the next",
         {{TimedOut, gate, small}, {NewHelper}, {TimedOut, gate, small}, {NewHelper}, {InTime, gate, k4},
          {TimedOut, gate, small}, {NewHelper}, {TimedOut, gate, k4}, {NewHelper}}},
        {"a new camera at a deleted one's key starts afresh",
         {{InTime, gate, k8}, {TimedOut, gate, k8}, {NewHelper}, {TimedOut, gate, k8, 30s, true}, {NewHelper},
          {Deleted, gate}, {TimedOut, gate, k8, 30s}, {NewHelper}, {Deleted, gate}, {InTime, gate, k4},
          {Deleted, gate}, {TimedOut, gate, k4, 30s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cHelperShare share;
        Clock::time_point now{};
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            now += 1s;
            switch (step.what) {
            case InTime:
            case InAllowance:
            case Few:
            case AtRate: {
                const int frames = step.what == AtRate ? cHelperShare::kServedToClear
                                   : step.what == Few  ? cHelperShare::kServedToClear - 1
                                                       : 1;
                const Served served = step.what == InAllowance ? Served::InAllowance : Served::InTime;
                for (int n = 0; n < frames; ++n)
                    EXPECT_EQ(share.Outcome(step.camera, served, step.pixels, false, now), 0s) << "step " << i;
                break;
            }
            case TimedOut:
                EXPECT_EQ(share.Outcome(step.camera, Served::TimedOut, step.pixels, step.allowance, now), step.spell)
                    << "step " << i;
                EXPECT_EQ(share.OnSpell(step.camera, now), step.spell > 0s) << "step " << i;
                break;
            case NewHelper:
                share.ForgetUse();
                break;
            case Later:
                now += cHelperShare::kLongestSpell;
                break;
            case Deleted:
                share.Forget(step.camera);
                EXPECT_FALSE(share.OnSpell(step.camera, now)) << "step " << i;
                EXPECT_TRUE(share.AllowanceAllowed(step.camera, k8)) << "step " << i;
                break;
            }
        }
    }
}

namespace {

// A JPEG of a few kilobytes whose frame header claims width x height.
QByteArray Claiming(int width, int height)
{
    QByteArray jpeg = Fixtures::EncodeJPEG(Fixtures::TestPicture(64, 48), 50);
    const qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    if (sof < 0)
        return {};
    jpeg[sof + 5] = char(height >> 8), jpeg[sof + 6] = char(height);
    jpeg[sof + 7] = char(width >> 8), jpeg[sof + 8] = char(width);
    return jpeg;
}

qint64 RssKB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// A camera whose frames go through the helper's queue one at a time, as a driver's do.
struct Feed
{
    QString name;
    std::vector<QByteArray> frames; // sent in turn
    int periodMs = 125;
    bool inFlight = false;
    qint64 due = 0;
    size_t next = 0;
    int adjusted = 0; // good frames adjusted (those of the first frame in `frames`)
    QObject receiver;
    int key = 0;

    void Tick(qint64 now)
    {
        if (inFlight || now < due)
            return;
        due = now + periodMs;
        inFlight = true;
        const size_t which = next++ % frames.size();
        PictureManipulation::AdjustmentOrder order;
        order.camera = &key;
        order.cameraName = name;
        order.params.DoLevels = true;
        order.params.contrast = 120;
        PictureManipulation::AdjustOnHelperQueue(order, frames[which], {}, 0, &receiver,
                                                 [this, which](PictureManipulation::AdjustedPicture made) {
                                                     inFlight = false;
                                                     if (which == 0 && !made.picture.isNull()
                                                         && made.picture.width() == 640)
                                                         ++adjusted;
                                                 });
    }
};

// Runs the feeds for `ms`, in windows of 5 s; the first feed's adjusted frames in each. The run ends once its
// last window is counted, however late a loaded machine lets the loop look at the clock.
std::vector<int> RunFeeds(std::vector<Feed*> feeds, int ms)
{
    std::vector<int> perWindow;
    QElapsedTimer clock;
    clock.start();
    for (Feed* feed : feeds)
        feed->due = 0;
    int counted = feeds.front()->adjusted;
    qint64 windowEnd = 5000;
    while (perWindow.size() < size_t(ms / 5000)) {
        for (Feed* feed : feeds)
            feed->Tick(clock.elapsed());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (const qint64 now = clock.elapsed(); now >= windowEnd) {
            perWindow.push_back(feeds.front()->adjusted - counted);
            counted = feeds.front()->adjusted;
            windowEnd = now + 5000; // the next window begins at this look: none is shorter than 5 s
        }
    }
    WaitUntil([&] { return std::none_of(feeds.begin(), feeds.end(), [](Feed* f) { return f->inFlight; }); }, 20000);
    return perWindow;
}

} // namespace

// A camera sending 2 KB JPEGs that claim 7680 x 4320, every other frame at 4 frames a second, beside a camera
// sending 640 x 480 frames at 8: the other camera keeps at least three quarters of the frames it had alone,
// and the helper is never replaced.
TEST(HelperShareOnTheHelper, TinyFramesClaimingEightKDoNotStarveAnotherCamera)
{
    Fixtures::HelperSession session;
    ASSERT_TRUE(Globals::PrismelShell && Globals::PrismelShell->WaitForRunning(10000));
    const qint64 helper = Globals::PrismelShell->ProcessID();
    const QByteArray lie = Claiming(7680, 4320);
    ASSERT_FALSE(lie.isEmpty());
    ASSERT_LT(lie.size(), 4096);
    const QByteArray frame = Fixtures::EncodeJPEG(Fixtures::TestPicture(640, 480));

    Feed normal;
    normal.name = QStringLiteral("Gate");
    normal.frames = {frame};
    Feed liar;
    liar.name = QStringLiteral("Porch");
    liar.periodMs = 250;
    liar.frames = {frame, lie};

    Fixtures::LogCapture log;
    const qint64 rssBefore = RssKB(helper), ownBefore = RssKB(QCoreApplication::applicationPid());
    const std::vector<int> alone = RunFeeds({&normal}, 5000);
    const std::vector<int> beside = RunFeeds({&normal, &liar}, 15000);
    const qint64 rssAfter = RssKB(helper), ownAfter = RssKB(QCoreApplication::applicationPid());
    std::cout << "frames per 5 s alone:";
    for (int n : alone)
        std::cout << ' ' << n;
    std::cout << "; beside the camera claiming 8K:";
    for (int n : beside)
        std::cout << ' ' << n;
    std::cout << "; helper RSS " << rssBefore << " -> " << rssAfter << " kB, program " << ownBefore << " -> "
              << ownAfter << " kB\n";

    ASSERT_EQ(alone.size(), 1u);
    ASSERT_EQ(beside.size(), 3u);
    ASSERT_GT(alone[0], 0);
    for (int n : beside)
        EXPECT_GE(n * 4, alone[0] * 3);
    EXPECT_GT(liar.adjusted, 0) << "the camera's good frames are still adjusted";
    EXPECT_EQ(Globals::PrismelShell->ProcessID(), helper) << "the helper was replaced";
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("core image timeout")).isEmpty());
}
