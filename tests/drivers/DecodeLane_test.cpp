// The decode lanes: a camera's frames keep their order, a newer frame replaces the one waiting, a slow
// camera does not hold up another's frames, and a stopped lane delivers nothing.
#include "drivers/common/DecodeLane.h"

#include "IP9100Harness.h"

#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "fixtures/ServerView.h"
#include "liveview/MonitorWindow.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestWait.h"
#include "liveview/PictureManipulationClient.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QObject>
#include <QScopeGuard>
#include <QThread>
#include <QThreadPool>

#include <atomic>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace {

// A lane whose frames are decoded into pictures; its road notes each frame's number in roads.
struct Lane
{
    explicit Lane(std::vector<int>& roads, int dropReportPeriod = cDecodeLane::kDropReportMs)
        : lane(&owner, [](cDecodeJob& job) { job.target = cDecodeJob::Target::Picture; },
               [&roads, this](cDecodeJob& job) {
                   roads.push_back(job.width);
                   pictures.push_back(job.picture);
               },
               {}, dropReportPeriod)
    {
    }
    void submit(const QByteArray& jpeg, int id)
    {
        cDecodeJob job;
        job.jpeg = jpeg;
        job.width = id; // the decode does not read it: it names the frame in the road
        lane.Submit(std::move(job));
    }
    QObject owner;
    std::vector<QImage> pictures;
    cDecodeLane lane;
};

// A planner whose frames go to the helper: one with its round trip posted ahead is finished after that round
// trip; one without is finished on queue, where it sets entered and then waits while hold is set (60 s at
// most). Frames whose number is in unwanted are left unadjusted.
cDecodeLane::Step heldQueuePlanner(QThreadPool& queue, std::atomic<bool>& hold, std::atomic<bool>& entered,
                                   const std::vector<int>* unwanted = nullptr)
{
    return [&queue, &hold, &entered, unwanted](cDecodeJob& job) {
        if (unwanted && std::count(unwanted->begin(), unwanted->end(), job.width))
            return; // nobody wants it adjusted any more
        const auto ahead = job.roundTrip;
        if (ahead)
            job.afterDecodeQueue = [ahead](std::function<void()> step) { ahead->Then(std::move(step)); };
        else
            job.afterDecodeQueue = [&queue](std::function<void()> step) { queue.start(std::move(step)); };
        job.afterDecode = [&hold, &entered, ahead](cDecodeJob&) {
            if (ahead) {
                (void)ahead->Take();
                return;
            }
            entered = true;
            for (QDeadlineTimer limit(60'000); hold && !limit.hasExpired();)
                QThread::msleep(2);
        };
    };
}

} // namespace

TEST(DecodeLane, FramesKeepTheirOrderAndTheNewestReplacesTheOneWaiting)
{
    std::vector<int> roads;
    Lane lane(roads);
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(640, 480, 3);
    lane.submit(jpeg, 1); // decoding
    lane.submit(jpeg, 2); // waits
    lane.submit(jpeg, 3); // replaces 2
    EXPECT_TRUE(lane.lane.Busy());
    ASSERT_TRUE(WaitUntil([&] { return !lane.lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{1, 3}));
    EXPECT_EQ(lane.lane.Replaced(), 1);
    ASSERT_EQ(lane.pictures.size(), 2u);
    EXPECT_EQ(lane.pictures[1], cJPEGCodec().Decode(jpeg));
}

// Frames nobody looks at are judged before they join the lane, beside the ones before them; a burst faster
// than the workers judge is bounded by frames and by the bytes the round trips posted ahead are bounded by: the newest are
// dropped and counted, and those kept reach the road in the order they came.
TEST(DecodeLane, FramesJudgedAheadAreBoundedByCountAndBytes)
{
    const QByteArray small = FakeMJPEGCamera::MakeJPEG(64, 48, 3);
    QByteArray large = FakeMJPEGCamera::MakeJPEG(64, 48, 4);
    large.append(QByteArray(int(cDecodeLane::kAheadBytes / 4), '\0')); // bytes after the picture's end
    const struct
    {
        const char* what;
        QByteArray jpeg;
        int burst, kept;
    } cases[] = {
        {"small frames: bounded by count", small, cDecodeLane::kJudgedAheadFrames + 40, cDecodeLane::kJudgedAheadFrames},
        {"large frames: bounded by bytes", large, 6, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> roads;
        QObject owner;
        cDecodeLane lane(&owner, [](cDecodeJob&) {}, [&roads](cDecodeJob& job) { roads.push_back(job.width); });
        // One turn of the event loop: none of them can join the lane before the burst has ended.
        for (int id = 1; id <= c.burst; ++id) {
            cDecodeJob job;
            job.jpeg = c.jpeg;
            job.width = id;
            job.judgeFirst = true;
            lane.Submit(std::move(job));
        }
        EXPECT_EQ(lane.Replaced(), c.burst - c.kept);
        ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
        ASSERT_FALSE(roads.empty());
        EXPECT_EQ(roads.front(), 1);
        EXPECT_TRUE(std::is_sorted(roads.begin(), roads.end()));
        EXPECT_LE(roads.back(), c.kept);
    }
}

TEST(DecodeLane, ASlowCameraDoesNotHoldUpAnother)
{
    if (cDecodeLane::WorkerCount() < 2)
        GTEST_SKIP() << "one worker thread on this machine";
    std::vector<int> roads;
    Lane slow(roads), quick(roads);
    slow.submit(FakeMJPEGCamera::MakeJPEG(7680, 4320, 1), 1);
    const QByteArray small = FakeMJPEGCamera::MakeJPEG(64, 48, 2);
    quick.submit(small, 2);
    ASSERT_TRUE(WaitUntil([&] { return !quick.lane.Busy(); }, 20000));
    EXPECT_EQ(roads.front(), 2);
    ASSERT_TRUE(WaitUntil([&] { return !slow.lane.Busy(); }, 20000));
    EXPECT_EQ(roads, (std::vector<int>{2, 1}));
}

TEST(DecodeLane, AStoppedLaneDeliversNothingAndStartsAfresh)
{
    std::vector<int> roads;
    Lane lane(roads);
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(1280, 720, 1);
    lane.submit(jpeg, 1);
    lane.submit(jpeg, 2);
    lane.lane.Stop(); // waits for a decode in progress, drops both frames
    EXPECT_FALSE(lane.lane.Busy());
    RunEventsFor(200);
    EXPECT_TRUE(roads.empty());
    lane.submit(jpeg, 3);
    ASSERT_TRUE(WaitUntil([&] { return !lane.lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{3}));
}

// The worker steps run in order (decode, the slow step on its own queue, finish) before the road. A lane
// stopped while its frame's slow step runs waits for nothing: the step ends on its queue after the lane
// and its owner are gone, and the frame goes no further (no finish, no road).
TEST(DecodeLane, SlowStepsRunOnTheirQueueAndAStoppingLaneWaitsForNone)
{
    QThreadPool queue;
    queue.setMaxThreadCount(1);
    std::atomic<bool> hold{false}, entered{false}, stepEnded{false};
    std::atomic<int> finished{0};
    std::vector<int> roads;
    std::vector<QString> steps;
    auto owner = std::make_unique<QObject>();
    auto lane = std::make_unique<cDecodeLane>(
        owner.get(),
        [&](cDecodeJob& job) {
            job.target = cDecodeJob::Target::Picture;
            job.afterDecodeQueue = [&queue](std::function<void()> step) { queue.start(std::move(step)); };
            job.afterDecode = [&](cDecodeJob& taken) {
                taken.adjusted.emplace();
                taken.adjusted->source = taken.picture; // decoded before
                entered = true;
                // Held until the test lets go, or a minute in any case: a stop that waited for it shows.
                for (QDeadlineTimer limit(60'000); hold && !limit.hasExpired();)
                    QThread::msleep(5);
                stepEnded = true;
            };
            job.finish = [&](cDecodeJob& taken) {
                ++finished;
                taken.adjusted->exported = true;
            };
        },
        [&](cDecodeJob& job) {
            roads.push_back(job.width);
            EXPECT_FALSE(job.adjusted->source.isNull());
            EXPECT_TRUE(job.adjusted->exported);
        });
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 3);
    auto submit = [&](int id) {
        cDecodeJob job;
        job.jpeg = jpeg;
        job.width = id;
        lane->Submit(std::move(job));
    };
    submit(1);
    ASSERT_TRUE(WaitUntil([&] { return !lane->Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{1}));
    EXPECT_EQ(finished, 1);

    hold = true;
    entered = false;
    stepEnded = false;
    submit(2);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    lane.reset();
    owner.reset();
    EXPECT_FALSE(stepEnded) << "the slow step is not waited for";
    hold = false;
    EXPECT_TRUE(queue.waitForDone(5000));
    RunEventsFor(100);
    EXPECT_EQ(roads, (std::vector<int>{1}));
    EXPECT_EQ(finished, 1);
}

// The polish step runs on the program's finishing threads after the step on the helper's queue, before finish:
// that queue is free for the next request while a frame is polished.
TEST(DecodeLane, PolishRunsOffTheHelpersQueueAndLeavesItFree)
{
    std::atomic<bool> hold{true}, polishing{false}, queueFree{false};
    std::vector<std::string> order;
    std::mutex orderLock;
    const auto note = [&](const char* step) {
        const std::lock_guard locked(orderLock);
        order.emplace_back(step);
    };
    QObject owner;
    std::vector<int> roads;
    cDecodeLane lane(
        &owner,
        [&](cDecodeJob& job) {
            job.afterDecodeQueue = [](std::function<void()> step) { PictureManipulation::RunOnHelperQueue(std::move(step)); };
            job.polishQueue = [](std::function<void()> step) { PictureManipulation::RunFinishing(std::move(step)); };
            job.afterDecode = [&](cDecodeJob& taken) {
                note("afterDecode");
                taken.polish = [&](cDecodeJob&) {
                    note("polish");
                    polishing = true;
                    for (QDeadlineTimer limit(60'000); hold && !limit.hasExpired();)
                        QThread::msleep(5);
                };
            };
            job.finish = [&](cDecodeJob&) { note("finish"); };
        },
        [&](cDecodeJob& job) { roads.push_back(job.width); });
    cDecodeJob job;
    job.width = 1;
    lane.Submit(std::move(job));
    ASSERT_TRUE(WaitUntil([&] { return polishing.load(); }));
    PictureManipulation::RunOnHelperQueue([&] { queueFree = true; });
    EXPECT_TRUE(WaitUntil([&] { return queueFree.load(); })) << "the queue waits for the polish";
    hold = false;
    ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{1}));
    EXPECT_EQ(order, (std::vector<std::string>{"afterDecode", "polish", "finish"}));
}

// Frames for the helper that come while the lane's frame holds the helper's queue wait their turn instead of
// replacing each other; their round trips are posted ahead in their order, a few at a time (within the bytes
// their answers may take); one that waited longer than the lane keeps such frames is dropped for the helper,
// and what was dropped since the last line is written at quit.
TEST(DecodeLane, FramesForTheHelperWaitTheirTurnWithTheirRoundTripsPostedAhead)
{
    QThreadPool queue;
    queue.setMaxThreadCount(1);
    std::atomic<bool> hold{true}, entered{false};
    std::vector<int> roads, posted;
    QObject owner;
    cDecodeLane lane(
        &owner,
        [&](cDecodeJob& job) {
            job.afterDecodeQueue = [&queue](std::function<void()> step) { queue.start(std::move(step)); };
            job.afterDecode = [&](cDecodeJob&) {
                entered = true;
                for (QDeadlineTimer limit(60'000); hold && !limit.hasExpired();)
                    QThread::msleep(2);
            };
        },
        [&](cDecodeJob& job) { roads.push_back(job.width); });
    lane.ReportDropsAs([] { return QStringLiteral("Porch"); });
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    const auto submit = [&](int id, QDateTime arrival, std::shared_ptr<cHeldFrame> held = nullptr) {
        cDecodeJob job;
        job.width = id;
        job.arrival = arrival;
        job.answerBytes = uint64_t(30) << 20;
        job.held = std::move(held);
        job.postRoundTrip = [&posted](cDecodeJob& waiting) {
            posted.push_back(waiting.width);
            return std::make_shared<PictureManipulation::RoundTripAhead>();
        };
        lane.Submit(std::move(job));
    };
    submit(1, t0);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    for (int id = 2; id <= 6; ++id)
        submit(id, t0.addMSecs(100 * (id - 1)));
    EXPECT_EQ(lane.Waiting(), 5u);
    EXPECT_EQ(posted, (std::vector<int>{2, 3})) << "two answers of 30 MB fit within the 64 MB posted ahead";
    hold = false;
    ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(posted, (std::vector<int>{2, 3, 4, 5, 6})) << "each posted once, in order";
    EXPECT_EQ(lane.Replaced(), 0);

    const Fixtures::LogCapture log;
    hold = true;
    entered = false;
    roads.clear();
    submit(7, t0);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    submit(8, t0);
    submit(9, t0.addMSecs(cDecodeLane::kHelperBacklogMs));
    EXPECT_EQ(lane.Replaced(), 0) << "a frame within the time kept is not dropped";
    submit(10, t0.addMSecs(cDecodeLane::kHelperBacklogMs + 1));
    hold = false;
    ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{7, 9, 10}));
    EXPECT_EQ(lane.Replaced(), 1);
    cDecodeLane::WritePendingDrops();
    EXPECT_TRUE(log.Lines().contains(
        QStringLiteral("tlBl: Porch: 1 frames dropped in the last 1 s, the picture helper could not adjust them all in time")))
        << log.Lines().join('\n').toStdString();
    cDecodeLane::WritePendingDrops();
    EXPECT_EQ(log.Lines().filter(QStringLiteral("frames dropped")).size(), 1) << "written once";

    // Frames held as decoded (no JPEG bytes) count within the same bytes as the answers: one that does not fit
    // is dropped for the helper as it comes, rather than kept to be taken again from its source later.
    struct Held : cHeldFrame
    {
        Held() : cHeldFrame(QSize(2, 2), uint64_t(10) << 20) {}
        QImage convert() override { return {}; }
    };
    hold = true;
    entered = false;
    roads.clear();
    posted.clear();
    const int64_t replaced = lane.Replaced();
    const QDateTime t1 = QDateTime::currentDateTimeUtc();
    submit(11, t1, std::make_shared<Held>());
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    for (int id = 12; id <= 16; ++id) {
        submit(id, t1, std::make_shared<Held>());
        EXPECT_LE(lane.HeldBytes(), cDecodeLane::kAheadBytes) << id;
    }
    EXPECT_EQ(posted, (std::vector<int>{12})) << "one answer of 30 MB and its frame of 10 MB";
    EXPECT_EQ(lane.Waiting(), 3u) << "two more frames of 10 MB wait within the 64 MB";
    EXPECT_EQ(lane.Replaced() - replaced, 2);
    hold = false;
    ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{11, 12, 13, 14}));
    EXPECT_EQ(posted, (std::vector<int>{12, 13, 14}));
}

// Frames for the helper with their round trips posted ahead: one whose round trip the helper has begun is
// never dropped for its age (nothing can stop that round trip); one dropped before its round trip began, or
// left unused by its planner, has its round trip cancelled, and the helper never makes it.
TEST(DecodeLane, AFrameWhoseRoundTripHasBegunIsKeptAndOneNotBegunIsNeverMade)
{
    QThreadPool queue;
    queue.setMaxThreadCount(1);
    std::atomic<bool> hold{true}, entered{false}, release{false};
    std::atomic<int> begun{0};
    std::mutex madeLock;
    std::vector<int> made, roads;
    std::vector<int> unwanted;
    QObject owner;
    cDecodeLane lane(
        &owner,
        heldQueuePlanner(queue, hold, entered, &unwanted),
        [&](cDecodeJob& job) { roads.push_back(job.width); });
    PictureManipulation::AdjustmentOrder order;
    order.camera = &owner;
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    const auto submit = [&](int id, QDateTime arrival) {
        cDecodeJob job;
        job.width = id;
        job.arrival = arrival;
        job.postRoundTrip = [&, order](cDecodeJob& waiting) {
            return PictureManipulation::RoundTripAhead::Post(order, [&, id = waiting.width](const auto&) {
                ++begun;
                for (QDeadlineTimer limit(60'000); !release && !limit.hasExpired();)
                    QThread::msleep(2);
                const std::lock_guard locked(madeLock);
                made.push_back(id);
                return PictureManipulation::AdjustedPicture{};
            });
        };
        lane.Submit(std::move(job));
    };
    const auto madeSoFar = [&] {
        const std::lock_guard locked(madeLock);
        return made;
    };
    // Waits until the helper's queue has run everything of the lane's camera posted so far.
    const auto helperDone = [&] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        PictureManipulation::RunOnHelperQueue([done] { *done = true; }, &owner);
        return WaitUntil([&] { return done->load(); });
    };

    submit(1, t0);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    submit(2, t0);
    ASSERT_TRUE(WaitUntil([&] { return begun == 1; })) << "the round trip posted ahead did not begin";
    submit(3, t0); // posted behind it
    submit(4, t0.addMSecs(cDecodeLane::kHelperBacklogMs + 1));
    EXPECT_EQ(lane.Replaced(), 1) << "the frame too old whose round trip had not begun is dropped";
    hold = false;
    release = true;
    ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
    EXPECT_EQ(roads, (std::vector<int>{1, 2, 4})) << "a frame whose round trip had begun was dropped";
    ASSERT_TRUE(helperDone());
    EXPECT_EQ(madeSoFar(), (std::vector<int>{2, 4})) << "the dropped frame's round trip was made";

    // A frame its planner leaves unused: the round trip posted for it, still behind another request on the
    // helper's queue, is never made.
    std::atomic<bool> queueHeld{true};
    PictureManipulation::RunOnHelperQueue([&] {
        for (QDeadlineTimer limit(60'000); queueHeld && !limit.hasExpired();)
            QThread::msleep(2);
    });
    roads.clear();
    hold = true;
    entered = false;
    unwanted = {6};
    const QDateTime t1 = QDateTime::currentDateTimeUtc();
    submit(5, t1);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    submit(6, t1);
    EXPECT_EQ(lane.PostedAhead(), 1u);
    hold = false;
    ASSERT_TRUE(WaitUntil([&] { return !lane.Busy(); }));
    queueHeld = false;
    ASSERT_TRUE(helperDone());
    EXPECT_EQ(roads, (std::vector<int>{5, 6}));
    EXPECT_EQ(madeSoFar(), (std::vector<int>{2, 4})) << "the unused frame's round trip was made";
}

TEST(DecodeLane, DroppedFramesAreLoggedOncePerPeriodWithTheirCount)
{
    Fixtures::LogCapture log;
    std::vector<int> roads;
    Lane lane(roads, 400); // a window's line rounds it up to whole seconds
    lane.lane.ReportDropsAs([] { return QStringLiteral("Porch"); });
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(640, 480, 3);
    auto burst = [&](int frames) {
        // The lane hands a decoded frame on only from the event loop: all but the first and last are dropped.
        for (int i = 0; i < frames; ++i)
            lane.submit(jpeg, i);
        EXPECT_TRUE(WaitUntil([&] { return !lane.lane.Busy(); }));
    };
    const auto lines = [&] { return log.Lines().filter(QStringLiteral("frames dropped")); };

    burst(5);
    EXPECT_EQ(lane.lane.Replaced(), 3);
    const QString tail = QStringLiteral(" frames dropped in the last 1 s, the computer could not decode them all in time");
    ASSERT_TRUE(log.WaitFor(QStringLiteral("tlBl: Porch: 3") + tail))
        << log.Lines().join('\n').toStdString();
    // Nothing dropped: nothing said.
    RunEventsFor(600);
    EXPECT_EQ(lines().size(), 1);
    burst(3);
    ASSERT_TRUE(log.WaitFor(QStringLiteral("tlBl: Porch: 1") + tail));
    EXPECT_EQ(lines().size(), 2);
}

TEST(DecodeLane, ManyLanesFeedingThemselvesLoseNoFrame)
{
    // More lanes than workers, each sending its next frame from its road, so frames reach the workers
    // while some sleep, some wake and some finish: a wake-up lost on the way leaves a lane busy for good.
    constexpr int kLanes = 24, kFrames = 60;
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(16, 16, 1);
    QObject owner;
    std::vector<int> done(kLanes, 0), decoded(kLanes, 0);
    std::vector<std::unique_ptr<cDecodeLane>> lanes;
    const auto submit = [&](int lane) {
        cDecodeJob job;
        job.jpeg = jpeg;
        lanes[size_t(lane)]->Submit(std::move(job));
    };
    for (int i = 0; i < kLanes; ++i)
        lanes.push_back(std::make_unique<cDecodeLane>(
            &owner, [](cDecodeJob& job) { job.target = cDecodeJob::Target::Picture; },
            [&, i](cDecodeJob& job) {
                decoded[size_t(i)] += job.decoded ? 1 : 0;
                if (++done[size_t(i)] < kFrames)
                    submit(i);
            }));
    for (int i = 0; i < kLanes; ++i)
        submit(i);
    ASSERT_TRUE(WaitUntil([&] { return std::count(done.begin(), done.end(), kFrames) == kLanes; }, 30000));
    EXPECT_EQ(decoded, std::vector<int>(kLanes, kFrames));
    for (const auto& lane : lanes)
        EXPECT_FALSE(lane->Busy());
}

// While the helper does not answer (its queue held by a request that does not end), frames held as decoded keep
// coming: each the lane drops, for its age or for the bytes, lets go of its frame at once, though the round
// trip posted for it still waits on the helper's queue; so the frames alive are the one in flight and those
// waiting within the lane's bound, whatever the stall's length.
TEST(DecodeLane, ADroppedFrameLetsGoOfItsHeldFrameAtOnceWhileTheHelpersQueueWaits)
{
    static constexpr uint64_t kFrameBytes = uint64_t(12) << 20; // a 3840 x 2160 frame as decoded
    static std::atomic<uint64_t> live{0};
    struct Held : cHeldFrame
    {
        Held() : cHeldFrame(QSize(2, 2), kFrameBytes) { live += kFrameBytes; }
        ~Held() override { live -= kFrameBytes; }
        QImage convert() override { return {}; }
    };
    const auto queueHeld = std::make_shared<std::atomic<bool>>(true); // the request may outlive the test
    std::atomic<bool> hold{true}, entered{false};
    PictureManipulation::RunOnHelperQueue([queueHeld] {
        for (QDeadlineTimer limit(60'000); *queueHeld && !limit.hasExpired();)
            QThread::msleep(2);
    });
    QThreadPool queue;
    queue.setMaxThreadCount(1);
    const auto release = qScopeGuard([&] {
        hold = false;
        *queueHeld = false;
    });
    QObject owner;
    cDecodeLane lane(
        &owner,
        heldQueuePlanner(queue, hold, entered),
        [](cDecodeJob&) {});
    PictureManipulation::AdjustmentOrder order;
    order.camera = &owner;
    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    const auto submit = [&](int id) {
        cDecodeJob job;
        job.width = id;
        job.arrival = t0.addMSecs(100 * id); // ten frames a second
        job.held = std::make_shared<Held>();
        job.postRoundTrip = [order](cDecodeJob& waiting) {
            return PictureManipulation::RoundTripAhead::Post(order, [held = waiting.held](const auto&) {
                (void)held->Picture();
                return PictureManipulation::AdjustedPicture{};
            });
        };
        lane.Submit(std::move(job));
    };
    submit(0);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    for (int id = 1; id <= 40; ++id) {
        submit(id);
        ASSERT_LE(lane.HeldBytes(), cDecodeLane::kAheadBytes) << id;
        ASSERT_EQ(live.load(), kFrameBytes + lane.HeldBytes())
            << "frame " << id << ": frames the lane dropped are still held (" << lane.Waiting() << " waiting)";
    }
    EXPECT_GT(lane.Replaced(), 30);
    lane.Stop();
    EXPECT_EQ(live.load(), kFrameBytes) << "the stopped lane's waiting frames are still held";
    hold = false;
    *queueHeld = false;
    EXPECT_TRUE(WaitUntil([&] { return live.load() == 0; }));
}

namespace {

// Frame `number` of a stream: grey at a level of its number, with a little noise.
QByteArray numberedFrame(int number, QSize size)
{
    QImage picture(size, QImage::Format_RGB888);
    std::mt19937 rng{uint32_t(number)};
    const int grey = 20 + 10 * number;
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = picture.scanLine(y);
        for (int x = 0; x < size.width() * 3; ++x)
            row[x] = uchar(std::clamp(grey + int(rng() % 9) - 4, 0, 255));
    }
    return cJPEGCodec().Encode(picture, 90);
}

// The number of the frame a picture shows; -1 when it is none.
int numberOf(const QImage& picture)
{
    if (picture.width() < 64 || picture.height() < 64)
        return -1;
    int64_t sum = 0;
    for (int y = picture.height() / 2 - 32; y < picture.height() / 2 + 32; ++y)
        for (int x = picture.width() / 2 - 32; x < picture.width() / 2 + 32; ++x)
            sum += qGray(picture.pixel(x, y));
    return qRound((double(sum) / (64 * 64) - 20) / 10);
}

// The number of the frame in a stream's export, as the server reads it; -1 when it holds none.
int exportedNumber(double stream)
{
    const ServerView view(cSharedFrameExport::NameFor(stream));
    if (!view.data || view.data == MAP_FAILED)
        return -1;
    const int width = int(view.u32(3)), height = int(view.u32(7));
    if (width <= 0 || height <= 0 || view.u32(31) != uint32_t(width * height * 3)
        || view.size < size_t(cSharedFrameExport::kHeaderSize) + size_t(width) * height * 3)
        return -1;
    return numberOf(QImage(view.data + cSharedFrameExport::kHeaderSize, width, height, width * 3, QImage::Format_RGB888));
}

enum class Looker { Nobody, Window, Server };

} // namespace

class FrameOrderTest : public IP9100Test
{
};

// Frames nobody looks at are judged on the workers before they join their lane; when somebody begins to look
// (a window opens, the server subscribes) while they are judged, the frames that come next need no such check.
// Through such a switch and back, on the core's lane and on an IP9100 input's, every picture that becomes
// current, shown in the window or exported is newer than the one before, and the last frame gets there.
TEST_F(FrameOrderTest, APictureNeverGoesBackInTimeWhenTheRoadSwitches)
{
    const struct
    {
        const char* what;
        Looker before, after;
    } switches[] = {
        {"nobody, then a window", Looker::Nobody, Looker::Window},
        {"nobody, then the server", Looker::Nobody, Looker::Server},
        {"a window, then nobody", Looker::Window, Looker::Nobody},
        {"the server, then nobody", Looker::Server, Looker::Nobody},
    };
    constexpr int kBurst = 12, kLast = 18; // frames 1 to kBurst before the switch, the rest after
    const QSize size(128, 96); // a burst comes in one read
    std::vector<QByteArray> frames;
    for (int number = 0; number <= kLast + 1; ++number) {
        QByteArray jpeg = numberedFrame(number, size);
        ASSERT_TRUE(uchar(jpeg[2]) == 0xFF && uchar(jpeg[3]) == 0xE0) << "a JFIF header carries the IP9100's input";
        jpeg[14] = 0; // input 0
        frames.push_back(jpeg);
    }
    for (const bool ip : {false, true}) {
        for (const auto& s : switches) {
            SCOPED_TRACE(std::string(ip ? "IP9100 input 0: " : "core lane: ") + s.what);
            FakeIP9100 device;
            std::shared_ptr<cCameraDriver> camera;
            std::shared_ptr<IP9100Socket> inputs;
            if (ip) {
                const CXMLRef r = deviceRecord(device.StreamPort());
                r->SetBooleanValue(QStringLiteral("Enabled"), true);
                inputs = loadDevice(r, device.ControlPort());
                camera = inputs;
                ASSERT_TRUE(WaitUntil([&] { return device.Requests.size() == 1; }));
                device.Send(FakeIP9100::PicturePart(frames[0])); // a connection's first part is never a frame
            } else {
                camera = load(record(0)); // frames are handed to it, not read
            }
            const double id = camera->UniqueID; // an IP9100's input 0
            const auto unlink = qScopeGuard([id] { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); });
            const auto window = [&]() -> MonitorWindow* {
                return ip ? inputs->MonitorWindows[0].data() : camera->MyMonitorWindow.data();
            };
            const auto look = [&](Looker looker) {
                if (looker == Looker::Window)
                    camera->ShowMonitorWindow(0, false);
                if (looker == Looker::Server) {
                    cTargetCommand subscribe;
                    subscribe.TargetClassID = id;
                    Globals::subscribeToStream(subscribe);
                }
            };
            const auto lookAway = [&](Looker looker) {
                if (looker == Looker::Window && window())
                    window()->close();
                if (looker == Looker::Server) {
                    cTargetCommand unsubscribe;
                    unsubscribe.TargetClassID = id;
                    Globals::unsubscribeFromStream(unsubscribe);
                }
            };
            const auto inFlight = [&] { return ip ? inputs->Lane(0).Busy() : camera->FrameInFlight(); };
            std::vector<int> current, shown, exported;
            const auto taken = [&] {
                const QByteArray& jpeg = ip ? inputs->RawJPEGData[0] : camera->LastData;
                current.push_back(numberOf(cJPEGCodec().Decode(jpeg)));
                if (MonitorWindow* w = window(); w && !w->CurrentImage.isNull())
                    shown.push_back(numberOf(w->CurrentImage));
                if (Globals::gStreamSubscribers.count(id))
                    exported.push_back(exportedNumber(id));
            };
            QObject context;
            if (ip)
                QObject::connect(inputs.get(), &IP9100Socket::InputFrameProcessed, &context, [&](int input) {
                    if (input == 0)
                        taken();
                });
            else
                QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &context, taken);
            const auto send = [&](int from, int to) {
                if (ip) {
                    QByteArray parts;
                    for (int number = from; number <= to; ++number)
                        parts += FakeIP9100::PicturePart(frames[size_t(number)]);
                    device.Send(parts + FakeIP9100::kBoundary + "\r\n"); // the last part is whole once the next begins
                } else {
                    for (int number = from; number <= to; ++number)
                        camera->TakePicture(frames[size_t(number)]);
                }
            };

            look(s.before);
            if (ip) {
                // The workers are kept busy a while, so that the burst read from the device is still being judged
                // when the road switches and the next frames come.
                static const QByteArray large = FakeMJPEGCamera::MakeJPEG(1920, 1080, 1);
                for (int i = 0; i < 2 * cDecodeLane::WorkerCount(); ++i)
                    cDecodeLane::DecodeOnWorkers(large, UINT64_MAX, [](QImage) {});
            }
            send(1, kBurst);
            // The burst's frames are on their way (an IP9100's once its part has been read) when the road switches.
            if (ip) {
                ASSERT_TRUE(WaitUntil([&] { return inFlight(); }));
            }
            look(s.after);
            lookAway(s.before);
            send(kBurst + 1, kLast);
            EXPECT_TRUE(WaitUntil([&] { return std::count(current.begin(), current.end(), kLast) && !inFlight(); }))
                << "the last frame was lost: " << ::testing::PrintToString(current);
            RunEventsFor(20);
            ASSERT_FALSE(current.empty());
            EXPECT_EQ(current.back(), kLast);

            for (const auto* seen : {&current, &shown, &exported}) {
                const auto back = std::adjacent_find(seen->begin(), seen->end(), std::greater_equal<int>());
                EXPECT_EQ(back, seen->end()) << "an older picture after a newer one: " << ::testing::PrintToString(*seen);
            }
            if (s.after == Looker::Window) {
                ASSERT_FALSE(shown.empty());
                EXPECT_EQ(shown.back(), kLast);
            }
            if (s.after == Looker::Server) {
                ASSERT_FALSE(exported.empty());
                EXPECT_EQ(exported.back(), kLast);
            }
            lookAway(s.after);
            camera->Delete();
            RunEventsFor(20);
        }
    }
}
