// However an RTSP stream stops bringing pictures, the camera tells it once, in its own words: a stream whose
// packets stop, fast or slow (never the library's time-out text); a stream of packets that make no picture
// (told within the first-picture wait, and opened again a stall period later); a stream that slows down (its
// first long gap teaches the new pace). "streaming again" comes once, with the first new picture. The stall
// period follows the stream's latest gap both ways. A stream whose pictures are refused as damaged says why, as
// every driver does, once the outage is over, or in the stall's own line when it stalls: one cause, one line.
#include "RTSPHarness.h"

#include "base/LogLimiter.h"
#include "drivers/common/ConnectionNotice.h"
#include "fixtures/LogCapture.h"
#include "fixtures/RTSPTestServer.h"

#include <QElapsedTimer>

namespace {

using std::chrono::milliseconds;

const QString kStall = QStringLiteral("Porch: no new picture for");
const QString kAgain = QStringLiteral("Porch: streaming again");

struct StallRow
{
    const char* name;
    double rate;
    const char* shape = "pay";
    int pauseAfter = 0;       // the server stops (no packets) once the camera has this many new pictures
    int slowAfter = 0;        // after this picture the server sends one every slowPeriod seconds
    double slowPeriod = 0;
    int toldWithinMs = 0;     // from the stop (from the camera's start when the server never stops)
    int watchMs = 0;          // then watched for this long: told once, nothing else
    bool reopened = false;    // the stream is opened again meanwhile
    bool resumes = false;     // the server goes on: "streaming again" once
    bool onlyTheStall = true; // no other line of the camera's
    const char* reason = nullptr; // what the stall's line says came meanwhile
};

void PrintTo(const StallRow& row, std::ostream* os)
{
    *os << row.name;
}

} // namespace

class RTSPStallTest : public RTSPTest, public ::testing::WithParamInterface<StallRow>
{
protected:
    void SetUp() override
    {
        RTSPTest::SetUp();
        if (!RTSPTestServer::Available())
            GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    }
};

TEST_P(RTSPStallTest, AStallIsToldOnceInItsOwnWords)
{
    const StallRow& row = GetParam();
    const int period = int(1000 / row.rate);
    RTSPTestServer::Options options;
    options.width = 320;
    options.height = 240;
    options.fps = row.rate;
    options.marked = true;
    options.shape = QString::fromLatin1(row.shape);
    options.slowAfter = row.slowAfter;
    options.slowPeriod = row.slowPeriod;
    RTSPTestServer rtsp(options);
    ASSERT_TRUE(rtsp.Start());
    Fixtures::LogCapture log;
    const auto lines = [&] { return log.Lines().filter(QStringLiteral("Porch: ")); };

    const CXMLRef r = rtspRecord(rtsp.Url(QStringLiteral("/h264")));
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    QElapsedTimer since;
    since.start();
    FrameCounter frames(camera.get());

    if (row.pauseAfter > 0) {
        // The pictures the camera has taken, each told by the time its movie made it.
        std::set<std::chrono::steady_clock::time_point::rep> pictures;
        QObject context;
        QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &context, [&] {
            if (camera->MyMovie && camera->MyMovie->HasFrame())
                pictures.insert(camera->MyMovie->NewestFrameAt().time_since_epoch().count());
        });
        ASSERT_TRUE(WaitUntil([&] { return int(pictures.size()) >= row.pauseAfter; },
                              AfterTimer(15000 + row.pauseAfter * period)));
        rtsp.Pause();
        since.restart();
    }
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == cConnectionNotice::NoPictureStatus(); },
                          AfterTimer(row.toldWithinMs)))
        << camera->GetStatus().toStdString() << " after " << since.elapsed() << " ms; " << lines().join('|').toStdString();
    const int made = camera->MoviesMade;
    const int counted = frames.count();
    RunEventsFor(row.watchMs);
    // Told once, as a stall: no failure of the library's own, however long it lasts.
    EXPECT_EQ(lines().filter(kStall).size(), 1) << lines().join('|').toStdString();
    if (row.reason)
        EXPECT_TRUE(lines().filter(kStall).value(0).contains(QString::fromLatin1(row.reason))) << lines().join('|').toStdString();
    QStringList others = lines();
    others.removeIf([](const QString& line) { return line.contains(kStall) || line.contains(kAgain); });
    if (row.onlyTheStall)
        EXPECT_TRUE(others.isEmpty()) << others.join('|').toStdString();
    if (row.slowAfter > 0) {
        // A slowdown: told at most once, back once, and its new pace learned.
        EXPECT_LE(lines().filter(kAgain).size(), 1) << lines().join('|').toStdString();
        EXPECT_GE(camera->NoPictureAfter(), RTSPSocket::kNoPicturePeriods * milliseconds(int(row.slowPeriod * 900)));
        EXPECT_GT(frames.count(), counted);
        return;
    }
    EXPECT_EQ(camera->GetStatus(), cConnectionNotice::NoPictureStatus());
    EXPECT_EQ(frames.count(), counted) << "the last picture counted as new";
    if (row.reopened)
        EXPECT_GT(camera->MoviesMade, made) << "not opened again";
    EXPECT_EQ(lines().filter(kAgain).size(), 0);
    if (!row.resumes)
        return;
    rtsp.Resume();
    ASSERT_TRUE(WaitUntil([&] { return lines().filter(kAgain).size() > 0; },
                          AfterTimer(5000 + 15000 + 2 * period)));
    EXPECT_TRUE(WaitUntil([&] { return frames.count() > counted; }));
    EXPECT_NE(camera->GetStatus(), cConnectionNotice::NoPictureStatus());
    RunEventsFor(2 * period);
    EXPECT_EQ(lines().filter(kAgain).size(), 1);
    EXPECT_EQ(lines().filter(kStall).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    HowAStreamStops, RTSPStallTest,
    ::testing::Values(
        // No packets from a stream of a picture every ten seconds: its stall period (three of them) is past the
        // movie's own time-out, which is the same outage.
        StallRow{"NoPacketsFromASlowStream", 0.1, "pay", 2, 0, 0, 30000, 5000, false, true},
        // Packets of random bytes: no picture ever. Told within the first-picture wait, in one line that says
        // what came, and opened again one stall period later.
        StallRow{"PacketsButNoPicture", 10, "garbage", 0, 0, 0, 15000, 20000, true, false, true,
                 "no new picture for 15 s, what came was no picture (H.264, "},
        // Ten pictures a second, then one every eight seconds: told at the first long gap only.
        StallRow{"ASlowdown", 10, "pay", 0, 20, 8, 8000, 3 * 8000, false, false}),
    [](const ::testing::TestParamInfo<StallRow>& info) { return std::string(info.param.name); });

class RTSPPaceTest : public RTSPTest
{
};

// The stall period is three of the stream's latest gaps, never under 5 s, and 15 s before its second picture:
// it follows the stream both ways. The gap that ends an outage is the stream's new pace, so a stream that slowed
// down is told once.
TEST_F(RTSPPaceTest, TheStallPeriodFollowsTheStreamsLatestGapBothWays)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    FakeMovie& movie = playingMovie();
    Fixtures::LogCapture log;
    const auto lines = [&](const QString& text) { return log.Lines().filter(text).size(); };
    // Pictures an hour ahead: none of these gaps is an outage.
    using std::chrono::seconds;
    auto at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    struct Step
    {
        milliseconds gap;          // since the picture before
        milliseconds stallPeriod;  // then
    };
    const Step steps[] = {{milliseconds(0), seconds(15)},       {milliseconds(100), seconds(5)},
                          {seconds(8), seconds(24)},            {milliseconds(100), seconds(5)},
                          {milliseconds(2500), milliseconds(7500)}, {seconds(1), seconds(5)}};
    for (const Step& step : steps) {
        at += step.gap;
        movie.newestAt = at;
        camera->GotImage();
        EXPECT_EQ(camera->NoPictureAfter(), step.stallPeriod) << "after a gap of " << step.gap.count() << " ms";
    }

    // A picture 6 s after the one before, at a pace of a second: an outage, told once, and the gap that ends
    // it is the new pace.
    movie.newestAt = std::chrono::steady_clock::now() - seconds(6);
    camera->GotImage();
    EXPECT_EQ(camera->GetStatus(), cConnectionNotice::NoPictureStatus());
    EXPECT_EQ(lines(kStall), 1);
    movie.newestAt = *movie.newestAt + seconds(6);
    camera->GotImage();
    EXPECT_EQ(camera->NoPictureAfter(), seconds(18));
    EXPECT_EQ(lines(kAgain), 1);
    EXPECT_NE(camera->GetStatus(), cConnectionNotice::NoPictureStatus());
}

// A stream whose pictures the decoder withholds as damaged (a packet left out, each picture until the next whole
// key picture) says why, in the words every driver uses for a picture that is none, once for the outage: its
// later refused pictures are counted in the lost-frames line, never told one by one.
TEST_F(RTSPPaceTest, PicturesRefusedAsDamagedAreToldWhyOnceAnOutage)
{
    if (!RTSPTestServer::Available())
        GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    for (const char* mount : {"/h264", "/h265"}) {
        SCOPED_TRACE(mount);
        RTSPTestServer::Options options;
        options.width = 320;
        options.height = 240;
        options.fps = 10;
        options.marked = true;
        options.shape = QStringLiteral("fixed");
        options.mtu = 400;
        options.slices = QStringLiteral("4"); // a unit that lost a slice still comes, marked as after a gap
        options.noise = 60;
        options.keyEvery = 50;
        options.leaveOut = 15;
        RTSPTestServer rtsp(options);
        ASSERT_TRUE(rtsp.Start());
        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        const QString type = QString::fromLatin1(mount) == QLatin1String("/h264") ? QStringLiteral("H.264")
                                                                                    : QStringLiteral("H.265");
        const auto told = [&] { return log.Lines().filter(QStringLiteral("tlBl: Porch no picture (") + type + ", "); };

        const CXMLRef r = rtspRecord(rtsp.Url(QString::fromLatin1(mount)));
        r->SetDoubleValue(QStringLiteral("FPS"), 5);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const auto camera = loadRTSP(r);
        ASSERT_TRUE(WaitUntil([&] { return rtsp.LeftOut().count(options.leaveOut) != 0; }, AfterTimer(15000)));
        // Told once the outage is over: it might have been a stall, told in the stall's line.
        ASSERT_TRUE(WaitUntil([&] { return !told().isEmpty(); }, AfterTimer(10000)))
            << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(told().first().endsWith(QStringLiteral(" bytes): a picture of 320x240, damaged or cut off")))
            << told().first().toStdString();
        RunEventsFor(2000);
        EXPECT_EQ(told().size(), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
        camera->Delete();
    }
}
