// The helper's time shared among cameras: the plain-picture spell after a time-out (told apart from a frame
// held back), each camera's part of a busy helper or of any helper for a camera whose requests are costly, the
// first-large-frame allowance; and two cameras on the real helper, one of them sending tiny JPEGs that claim 8K
// frames.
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

int kGate = 0, kPorch = 0;
const cHelperShare::Key gate = &kGate, porch = &kPorch;

} // namespace

TEST(HelperShare, ATimeOutBeginsASpellThatDoublesWhileTheyGoOn)
{
    cHelperShare share;
    const Clock::time_point t0{};
    EXPECT_TRUE(share.Admit(gate, t0));
    EXPECT_EQ(share.Charge(gate, 100ms, false, t0), 0s);
    const struct
    {
        std::chrono::seconds at, spell;
    } timeouts[] = {{1s, 30s}, {40s, 60s}, {110s, 120s}, {240s, 240s}, {490s, 240s}, {490s + 240s + 601s, 30s}};
    for (const auto& t : timeouts) {
        SCOPED_TRACE(t.at.count());
        EXPECT_EQ(share.Charge(gate, 2s, true, t0 + t.at), t.spell);
        EXPECT_FALSE(share.Admit(gate, t0 + t.at + t.spell - 1s));
        EXPECT_TRUE(share.OnSpell(gate, t0 + t.at + t.spell - 1s));
        EXPECT_TRUE(share.Admit(porch, t0 + t.at + 1s)) << "other cameras go on";
        EXPECT_FALSE(share.OnSpell(porch, t0 + t.at + 1s));
        EXPECT_TRUE(share.Admit(gate, t0 + t.at + t.spell));
        EXPECT_FALSE(share.OnSpell(gate, t0 + t.at + t.spell));
    }
}

TEST(HelperShare, ABusyHelperGivesEachActiveCameraAnEqualPart)
{
    const Clock::time_point t0{};
    {
        cHelperShare share; // one camera alone may use all of it
        for (int i = 0; i < 10; ++i)
            share.Charge(gate, 500ms, false, t0 + i * 500ms);
        EXPECT_TRUE(share.Admit(gate, t0 + 5s));
    }
    // A helper with time to spare serves everyone beyond their parts, but for a camera whose requests each
    // hold it many times as long as the others': while another camera's frame waits, that one keeps to its
    // part. With nobody else waiting, every camera is served.
    const struct
    {
        const char* what;
        int gateUses;
        std::chrono::milliseconds gateEach;
        int porchUses;
        std::chrono::milliseconds porchEach;
        bool admitted;
    } spare[] = {
        {"like costs, over its part", 6, 500ms, 2, 200ms, true},
        {"costly, over its part", 6, 500ms, 10, 20ms, false},
        {"costly, within its part", 3, 500ms, 10, 20ms, true},
        {"costly, within its part but for this request", 5, 500ms, 10, 20ms, false},
        {"costly, alone", 6, 500ms, 0, 0ms, true},
        {"many times as long, each shorter than a frame", 40, 75ms, 40, 10ms, true},
    };
    for (const auto& c : spare) {
        SCOPED_TRACE(c.what);
        cHelperShare share;
        for (int i = 0; i < c.gateUses; ++i)
            share.Charge(gate, c.gateEach, false, t0 + i * (4000ms / c.gateUses));
        for (int i = 0; i < c.porchUses; ++i)
            share.Charge(porch, c.porchEach, false, t0 + i * (4000ms / c.porchUses));
        EXPECT_EQ(share.Admit(gate, t0 + 4s), c.admitted);
        EXPECT_TRUE(share.Admit(porch, t0 + 4s));
        if (c.porchUses > 0) {
            EXPECT_LT(share.Standing(porch, t0 + 4s), share.Standing(gate, t0 + 4s)) << "the one below goes first";
        }
    }
    cHelperShare share;
    for (int i = 0; i < 9; ++i)
        share.Charge(gate, 450ms, false, t0 + i * 500ms);
    share.Charge(porch, 20ms, false, t0 + 4s);
    EXPECT_FALSE(share.Admit(gate, t0 + 4500ms)) << "4 s of the last 5 s";
    EXPECT_TRUE(share.Admit(gate, t0 + 4500ms, false)) << "held back with nobody else waiting";
    EXPECT_FALSE(share.OnSpell(gate, t0 + 4500ms)) << "held back, not in a spell";
    EXPECT_TRUE(share.Admit(porch, t0 + 4500ms));
    EXPECT_TRUE(share.Admit(gate, t0 + 7500ms)) << "its older uses have left the window";

    // A costly request longer than its part is repaid after it has left the window: beside three others,
    // a 2 s request keeps its camera away 8 s.
    cHelperShare repaid;
    const int others[3] = {};
    repaid.Charge(gate, 2s, false, t0 + 2s);
    for (auto at = t0; at <= t0 + 10s; at += 250ms)
        for (const int& other : others)
            repaid.Charge(&other, 20ms, false, at);
    EXPECT_FALSE(repaid.Admit(gate, t0 + 7500ms)) << "its request has left the window, not been repaid";
    EXPECT_FALSE(repaid.Admit(gate, t0 + 7500ms, false)) << "the others' frames come every 250 ms: they would lose some";
    EXPECT_TRUE(repaid.Admit(gate, t0 + 10s));

    // With no other camera's frame waiting, a costly camera keeps to its part only when its requests outlast
    // the time between another camera's frames: one more of those would come meanwhile and replace the one
    // waiting. Otherwise holding it back would leave the helper idle.
    const struct
    {
        const char* what;
        std::chrono::milliseconds porchGap;
        bool othersWait, admitted;
    } idle[] = {
        {"another camera's frame waits", 1000ms, true, false},
        {"none waits, the other's frames 1 s apart", 1000ms, false, true},
        {"none waits, the other's frames 400 ms apart", 400ms, false, false},
    };
    for (const auto& c : idle) {
        SCOPED_TRACE(c.what);
        cHelperShare share;
        for (int i = 0; i < 6; ++i)
            share.Charge(gate, 500ms, false, t0 + i * 600ms);
        for (auto at = t0; at <= t0 + 4s; at += c.porchGap)
            share.Charge(porch, 20ms, false, at);
        EXPECT_EQ(share.Admit(gate, t0 + 4s, c.othersWait), c.admitted);
    }
}

TEST(HelperShare, TheAllowanceIsNotGrantedAgainToACameraThatTimedOutWithIt)
{
    cHelperShare share;
    const uint64_t k8 = 7680ull * 4320, k4 = 3840ull * 2160;
    EXPECT_TRUE(share.AllowanceAllowed(gate, k8));
    share.NoteAllowanceTimedOut(gate, k4);
    EXPECT_FALSE(share.AllowanceAllowed(gate, k4));
    EXPECT_FALSE(share.AllowanceAllowed(gate, k8));
    EXPECT_TRUE(share.AllowanceAllowed(gate, 2560 * 1440));
    EXPECT_TRUE(share.AllowanceAllowed(porch, k8));
    share.NoteServed(gate, k4);
    EXPECT_TRUE(share.AllowanceAllowed(gate, k8));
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

// Runs the feeds for `ms`; the first feed's adjusted frames in each 5 s.
std::vector<int> RunFeeds(std::vector<Feed*> feeds, int ms)
{
    std::vector<int> perWindow;
    QElapsedTimer clock;
    clock.start();
    for (Feed* feed : feeds)
        feed->due = 0;
    int counted = feeds.front()->adjusted;
    qint64 windowEnd = 5000;
    while (clock.elapsed() < ms) {
        for (Feed* feed : feeds)
            feed->Tick(clock.elapsed());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (clock.elapsed() >= windowEnd) {
            perWindow.push_back(feeds.front()->adjusted - counted);
            counted = feeds.front()->adjusted;
            windowEnd += 5000;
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
    ASSERT_GT(alone[0], 0);
    for (int n : beside)
        EXPECT_GE(n * 4, alone[0] * 3);
    EXPECT_GT(liar.adjusted, 0) << "the camera's good frames are still adjusted";
    EXPECT_EQ(Globals::PrismelShell->ProcessID(), helper) << "the helper was replaced";
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("core image timeout")).isEmpty());
}
