// The RTSP camera against a movie the test controls: load states and readiness texts, the frame timer's
// period and when it runs, switching off and on, reloading, deleting, and what an open error shows.
#include "RTSPHarness.h"

#include "app/App.h"
#include "app/cRetryTimer.h"
#include "base/URLSecrets.h"
#include "drivers/rtsp/FFmpegLog.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "drivers/rtsp/RTSPWindow.h"
#include "drivers/common/FrameClock.h"
#include "drivers/common/SharedFrameExport.h"
#include "fixtures/CodecCalls.h"
#include "fixtures/GuardPage.h"
#include "fixtures/ServerView.h"
#include "base/LogLimiter.h"
#include "base/LogSink.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/ScalerCalls.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int openErrorBoxes()
{
    int count = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            ++count;
    return count;
}

} // namespace

class RTSPSocketTest : public RTSPTest
{
protected:
    void TearDown() override
    {
        helper_.reset();
        RTSPTest::TearDown();
    }
    // A turned camera whose pre-roll ring wants every tick, on a helper of its own; the test ticks (tick).
    std::shared_ptr<RTSPSocket> tickedAdjustedCamera()
    {
        helper_.emplace();
        const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
        r->SetBooleanValue(QStringLiteral("VFlip0"), true);
        r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const auto camera = loadRTSP(r, true);
        camera->FPSTimer->SetMode(cTimer::ModeOff);
        playingMovie();
        return camera;
    }
    // A tick whose movie holds a picture `width` wide.
    void tick(RTSPSocket& camera, int width)
    {
        movies.back()->picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, width, 48);
        camera.GotImage();
    }
    // Holds the helper's queue with a request of no camera's until the flag is cleared.
    static std::shared_ptr<std::atomic<bool>> holdHelperQueue()
    {
        auto held = std::make_shared<std::atomic<bool>>(true);
        PictureManipulation::RunOnHelperQueue([held] {
            for (QDeadlineTimer limit(60'000); *held && !limit.hasExpired();)
                QThread::msleep(2);
        });
        return held;
    }

private:
    std::optional<Fixtures::HelperSession> helper_;
};

TEST_F(RTSPSocketTest, TicksFollowTheLoadStateAndGetImageSaysWhyItHasNoPicture)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    const auto camera = loadRTSP(r, true);
    EXPECT_TRUE(camera->GetImage(0).isNull());
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("no movie to capture from yet"));

    camera->SetEnabled(true);
    ASSERT_EQ(movies.size(), 1u);
    FakeMovie& movie = *movies[0];
    EXPECT_EQ(movie.autoplays, 1);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Connecting")); // the movie opens on its own thread
    movie.Open();
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("no error"));
    ASSERT_TRUE(camera->FPSTimer);
    EXPECT_EQ(camera->FPSTimer->Mode(), int(cTimer::ModeMultiple));
    FrameCounter frames(camera.get());

    struct Case
    {
        int state;
        bool frame;
        const char* tick;      // status after a tick
        bool roadRuns;         // the tick goes on down the frame road
        const char* getImage;  // status after GetImage
    };
    const Case cases[] = {
        {-1, false, "quicktime reports load error.", false, "negotiating..."},
        {1000, false, "quicktime loading...", false, "negotiating..."},
        {2000, false, "loaded, continuing.", true, "negotiating..."},
        {10000, false, "playable, continuing", true, "negotiating..."},
        {20000, false, "playthrough OK", true, "negotiating..."},
        {7, false, "loadState=7", true, "negotiating..."},
        // A picture was decoded, but the stream has since failed.
        {-1, true, "quicktime reports load error.", false, "not ready yet"},
        // Ready, but this movie's pictures cannot be extracted: tried again on every call.
        {100000, true, "Streaming", true, "failed to create quicktime frame extractor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tick);
        movie.state = c.state;
        movie.frame = c.frame;
        const int before = frames.count();
        camera->GotImage();
        EXPECT_EQ(camera->GetStatus(), QString::fromLatin1(c.tick));
        EXPECT_EQ(frames.count(), before + (c.roadRuns ? 1 : 0));
        EXPECT_TRUE(camera->GetImage(0).isNull());
        EXPECT_EQ(camera->GetStatus(), QString::fromLatin1(c.getImage));
        EXPECT_TRUE(camera->GetImageData(0).isEmpty());
    }
}

TEST_F(RTSPSocketTest, FrameTimerPeriodFollowsTheStoredRate)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        double fps;
        int period;
    } cases[] = {{5, 200}, {4, 250}, {3, 333}, {2, 500}, {1, 1000}, {.5, 2000}, {.25, 4000},
                 // no rate stored, and rates that give no usable period, count as one frame a second
                 {-1, 1000}, {0, 1000}, {-3, 1000}, {nan, 1000},
                 // a rate from outside cannot make the timer spin
                 {1e9, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(RTSPSocket::PeriodFor(c.fps), c.period) << c.fps;

    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    ASSERT_TRUE(camera->FPSTimer);
    EXPECT_EQ(camera->FPSTimer->Period(), 1000); // nothing stored
    camera->SetFPS(3);
    EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), 3.0);
    EXPECT_EQ(camera->FPSTimer->Period(), 333);

    // Changing the rate of a stopped camera stores it and starts nothing; the next start applies it.
    camera->SetEnabled(false);
    camera->SetFPS(.25);
    EXPECT_EQ(camera->FPSTimer->Mode(), int(cTimer::ModeOff));
    const int ticks = [&] {
        FrameCounter frames(camera.get());
        movies[0]->state = 100000;
        RunEventsFor(450);
        return frames.count();
    }();
    EXPECT_EQ(ticks, 0);
    camera->SetEnabled(true);
    EXPECT_EQ(camera->FPSTimer->Period(), 4000);
    EXPECT_EQ(camera->FPSTimer->Mode(), int(cTimer::ModeMultiple));
}

TEST_F(RTSPSocketTest, SwitchingOffAndOnResumesTheSameMovieAndReloadingOpensItAgain)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    const auto camera = loadRTSP(r, true);
    ASSERT_EQ(movies.size(), 1u);
    camera->preRollBuffer.resize(3, QImage(4, 4, QImage::Format_RGB888));

    camera->SetEnabled(false);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Disconnected"));
    EXPECT_FALSE(r->GetBooleanValue(QStringLiteral("Enabled")));
    EXPECT_EQ(movies[0]->stops, 1);
    EXPECT_TRUE(camera->getPreRollImages(0).empty());
    EXPECT_EQ(camera->FPSTimer->Mode(), int(cTimer::ModeOff));

    const cRTSPFPSTimer* oldTimer = camera->FPSTimer.get();
    camera->SetEnabled(true);
    EXPECT_EQ(movies.size(), 1u); // the held movie goes on
    EXPECT_EQ(movies[0]->autoplays, 2);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Connecting"));
    EXPECT_NE(camera->FPSTimer.get(), oldTimer);
    movies[0]->state = 10000;
    // The tick's status, then the pre-roll step's own question for a picture.
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == QStringLiteral("negotiating..."); },
                          AfterTimer(camera->FPSTimer->Period())));

    // Loading the record again drops the movie and opens "Path" anew.
    r->SetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://127.0.0.1:9/y"));
    camera->LoadFromXML(r);
    ASSERT_EQ(movies.size(), 2u);
    EXPECT_EQ(movies[0]->stops, 2);
    EXPECT_EQ(movies[1]->autoplays, 1);

    // After Delete no tick runs and the movie is stopped.
    FrameCounter frames(camera.get());
    movies[1]->state = 10000;
    camera->Delete();
    EXPECT_EQ(movies[1]->stops, 1);
    EXPECT_EQ(camera->FPSTimer->Mode(), int(cTimer::ModeOff));
    RunEventsFor(1200);
    EXPECT_EQ(frames.count(), 0);
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Porch")));
}

TEST_F(RTSPSocketTest, FailedMovieShowsOneMessageThatWaitsForNobodyAndIsOpenedAgain)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true, std::chrono::milliseconds(150));
    ASSERT_EQ(movies.size(), 1u);

    movies[0]->Fail(true);
    // Dropped and opened again.
    ASSERT_TRUE(WaitUntil([&] { return movies.size() == 2; }, AfterTimer(int(camera->RetryPeriod.count()))));
    EXPECT_GE(movies[0]->stops, 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(camera->OpenErrorBox);
    EXPECT_TRUE(camera->OpenErrorBox->text().contains(movies[0]->description));

    // Every later attempt of the series, and a "UCon", only update the one box.
    movies[1]->description = QStringLiteral("rtsp://127.0.0.1:9/x: Server returned 404 Not Found");
    movies[1]->Fail(true);
    ASSERT_TRUE(WaitUntil([&] { return movies.size() == 3; }, AfterTimer(int(camera->RetryPeriod.count()))));
    camera->SetEnabled(true);
    movies[2]->Fail(true);
    ASSERT_TRUE(WaitUntil([&] { return movies.size() == 4; }, AfterTimer(int(camera->RetryPeriod.count()))));
    EXPECT_EQ(openErrorBoxes(), 1);
    camera->OpenErrorBox->close();
    DrainDeferredDeletes();
    movies[3]->Fail(true);
    ASSERT_TRUE(WaitUntil([&] { return movies.size() == 5; }, AfterTimer(int(camera->RetryPeriod.count()))));
    EXPECT_EQ(openErrorBoxes(), 0); // closed by the user: not again in this series

    // A stream that played and was lost is not an open error; switched off, nothing is opened again.
    movies[4]->state = 100000;
    movies[4]->frame = true;
    camera->GotImage();
    movies[4]->Fail(false);
    ASSERT_TRUE(WaitUntil([&] { return movies.size() == 6; }, AfterTimer(int(camera->RetryPeriod.count()))));
    EXPECT_EQ(openErrorBoxes(), 0);
    camera->SetEnabled(false);
    movies[5]->Fail(false);
    RunEventsFor(400);
    EXPECT_EQ(movies.size(), 6u);
}

// Started with the server down, the open error comes up in front of the windows restored with the camera:
// it is the active window, and it belongs to the window in front, so that the window system keeps it
// above that one.
TEST_F(RTSPSocketTest, TheOpenErrorComesUpInFrontOfTheRestoredWindows)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true);
    const auto camera = loadRTSP(r, true);
    ASSERT_TRUE(camera->MySetupWindow && camera->MyMonitorWindow);
    QApplication::processEvents();
    QWidget* front = QApplication::activeWindow();
    ASSERT_TRUE(front == camera->MySetupWindow.data() || front == camera->MyMonitorWindow.data());

    movies[0]->Fail(true);
    ASSERT_TRUE(WaitUntil([&] { return camera->OpenErrorBox && camera->OpenErrorBox->isVisible(); }));
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), camera->OpenErrorBox.data());
    EXPECT_EQ(camera->OpenErrorBox->parentWidget(), front);
    EXPECT_TRUE(camera->OpenErrorBox->isWindow());
    EXPECT_EQ(camera->OpenErrorBox->windowModality(), Qt::NonModal); // it waits for nobody
}

// The open error belongs to the camera's own window while it is open, even with another camera's window in
// front: closing that one leaves the box. A box that goes with its window, not closed by the user, comes
// back at the next failure of the series.
TEST_F(RTSPSocketTest, TheOpenErrorBelongsToItsCamerasWindowAndOutlivesOthers)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    const auto camera = loadRTSP(r, true, std::chrono::milliseconds(150));
    const CXMLRef otherRecord = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/y"), QStringLiteral("Gate"));
    otherRecord->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    const auto other = loadRTSP(otherRecord, true);
    ASSERT_TRUE(camera->MySetupWindow && other->MySetupWindow);
    ASSERT_EQ(movies.size(), 1u); // the other camera is off
    QPointer<QWidget> otherWindow = other->MySetupWindow.data();
    otherWindow->activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return QApplication::activeWindow() == otherWindow; }));

    movies[0]->Fail(true);
    ASSERT_TRUE(camera->OpenErrorBox);
    EXPECT_EQ(camera->OpenErrorBox->parentWidget(), camera->MySetupWindow.data());
    otherWindow->close();
    ASSERT_TRUE(WaitUntil([&] { return otherWindow.isNull(); }));
    ASSERT_TRUE(camera->OpenErrorBox);
    EXPECT_TRUE(camera->OpenErrorBox->isVisible());

    // Its own window closed takes the box along; the series goes on and shows it again.
    camera->MySetupWindow->close();
    ASSERT_TRUE(WaitUntil([&] { return camera->OpenErrorBox.isNull(); }));
    ASSERT_TRUE(WaitUntil([&] { return movies.size() == 2; }, AfterTimer(int(camera->RetryPeriod.count()))));
    movies[1]->Fail(true);
    ASSERT_TRUE(camera->OpenErrorBox);
    EXPECT_TRUE(camera->OpenErrorBox->isVisible());
    EXPECT_EQ(openErrorBoxes(), 1);
}

TEST_F(RTSPSocketTest, AFailureSeriesIsLoggedAtItsStartAndEndAndACorrectedPathIsUsedAtOnce)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    Fixtures::LogCapture log;
    const auto camera = loadRTSP(r, true, std::chrono::milliseconds(60000));
    const auto linesAbout = [&](const QString& text) {
        return log.Lines().filter(QStringLiteral("Porch: ") + text).size();
    };

    // Opening happens on the movie's thread: until it has succeeded nothing says "no error".
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Connecting"));
    camera->GotImage();
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("quicktime loading..."));
    movies[0]->Fail(true);
    EXPECT_NE(camera->GetStatus(), QStringLiteral("no error"));
    camera->GotImage();
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("quicktime reports load error."));

    // The message names the camera and shows no credentials.
    ASSERT_TRUE(camera->OpenErrorBox);
    EXPECT_EQ(camera->OpenErrorBox->windowTitle(), QStringLiteral("Porch"));
    EXPECT_TRUE(camera->OpenErrorBox->text().contains(QStringLiteral("\"Porch\"")));
    EXPECT_TRUE(camera->OpenErrorBox->text().contains(movies[0]->description));
    EXPECT_EQ(linesAbout(movies[0]->description), 1);

    // "Path" corrected after the failure: the next start opens it, without waiting for the retry.
    r->SetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://127.0.0.1:9/fixed"));
    camera->SetEnabled(true);
    ASSERT_EQ(movies.size(), 2u);
    EXPECT_EQ(movies[1]->url, QStringLiteral("rtsp://127.0.0.1:9/fixed"));
    EXPECT_GE(movies[0]->stops, 1);

    // Later failures of the series are no news: not logged, the movies keep the decoder's lines to themselves.
    EXPECT_FALSE(movies[1]->logErrors);
    movies[1]->description = QStringLiteral("rtsp://127.0.0.1:9/fixed: Connection refused");
    movies[1]->Fail(true);
    camera->RetryTimerCallback();
    ASSERT_EQ(movies.size(), 3u);
    EXPECT_FALSE(movies[2]->logErrors);
    EXPECT_EQ(linesAbout(movies[1]->description), 0);

    // The stream is back: logged once, the message goes away, and the next failure is news again.
    movies[2]->Open();
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("no error"));
    movies[2]->state = cRTSPMovie::kLoadStateComplete;
    movies[2]->frame = true;
    camera->GotImage();
    camera->GotImage();
    DrainDeferredDeletes();
    EXPECT_FALSE(camera->OpenErrorBox);
    EXPECT_EQ(openErrorBoxes(), 0);
    EXPECT_EQ(linesAbout(QStringLiteral("streaming again")), 1);
    EXPECT_TRUE(movies[2]->logErrors);
    movies[2]->description = QStringLiteral("rtsp://127.0.0.1:9/fixed: End of file");
    movies[2]->Fail(false);
    EXPECT_EQ(linesAbout(movies[2]->description), 1);
}

TEST(RTSPCredentials, UserInfoIsRemovedWhereverAURLIsShown)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"rtsp://admin:secret@10.0.0.5:554/live", "rtsp://10.0.0.5:554/live"},
        // The user information runs to the line's last "@": a password may hold " and rtsp://".
        {"[rtsp @ 0x1] Could not open rtsp://u:p@h/x and rtsp://v@h2/y.", "[rtsp @ 0x1] Could not open rtsp://h2/y."},
        {"rtsp://admin:pa/ss@w0rd@cam/stream", "rtsp://cam/stream"}, // a password with "/" and "@" typed as is
        {"rtsp://10.0.0.5/live", "rtsp://10.0.0.5/live"},
        {"no address here", "no address here"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(URLSecrets::Hidden(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
    EXPECT_EQ(RTSPGlobals::UserInfoOf(QStringLiteral("rtsp://admin:secret@cam/x")), QStringLiteral("admin:secret"));
    EXPECT_EQ(RTSPGlobals::WithUserInfo(QStringLiteral("rtsp://cam/x"), QStringLiteral("a:b")),
              QStringLiteral("rtsp://a:b@cam/x"));

    // FFmpeg's own lines: errors only, under their camera, without credentials.
    EXPECT_EQ(FFmpegLog::LineToLog(AV_LOG_ERROR, QStringLiteral("Porch"), QStringLiteral("rtsp"),
                                   QStringLiteral("rtsp://a:b@h/x: refused\n")),
              QStringLiteral("Porch: rtsp: rtsp://h/x: refused"));
    EXPECT_TRUE(FFmpegLog::LineToLog(AV_LOG_WARNING, QStringLiteral("Porch"), QString(),
                                     QStringLiteral("RTP: missed 3 packets\n"))
                    .isEmpty());
}

TEST_F(RTSPSocketTest, LoadCamerasMakesRTSPCamerasThatExportThroughTheSubscription)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"), QStringLiteral("Drive"));
    Globals::LoadCameras();
    const auto camera = std::dynamic_pointer_cast<RTSPSocket>(Globals::CamIndexByName.Value(QStringLiteral("Drive")));
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Disconnected")); // loaded switched off
    int32_t index = -1;
    EXPECT_EQ(camera->GetStreamName(0, index), QStringLiteral("Drive"));
    r->removeObject(QStringLiteral("Name"));
    EXPECT_EQ(camera->GetStreamName(0, index), QStringLiteral("Unnamed RTSP Stream"));

    Fixtures::LogCapture log;
    cTargetCommand subscribe;
    subscribe.TargetClassID = camera->UniqueID;
    Globals::subscribeToStream(subscribe); // the class is known: no complaint
    QCoreApplication::processEvents();
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("unknown connection type"))) << line.toStdString();
    camera->Delete();
}

TEST_F(RTSPSocketTest, ANoticeGoesOutOnlyForAnExportWrittenThisTick)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    cTargetCommand subscribe;
    subscribe.TargetClassID = camera->UniqueID;
    Globals::subscribeToStream(subscribe);
    ASSERT_TRUE(server().WaitForCommand("SFrm")); // the subscription's own reply
    const int notices = server().CountOf("SFrm");
    FrameCounter frames(camera.get());
    movies[0]->state = 10000; // ticks run down the road, but no picture is ready
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 3; }, AfterTimer(3 * camera->FPSTimer->Period())));
    RunEventsFor(200);
    EXPECT_EQ(server().CountOf("SFrm"), notices);
}

TEST_F(RTSPSocketTest, AnExportNobodyElseWantsIsConvertedStraightIntoItAndTheTickKeepsThatPicture)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    const QString name = cSharedFrameExport::NameFor(camera->UniqueID);
    const auto unlink = qScopeGuard([&] { shm_unlink(("/" + name.toUtf8()).constData()); });
    FakeMovie& movie = *movies[0];
    movie.state = cRTSPMovie::kLoadStateComplete;
    movie.frame = true;
    cTargetCommand subscribe;
    subscribe.TargetClassID = camera->UniqueID;
    Globals::subscribeToStream(subscribe);

    // Converted by the decode workers, never on the event loop: rows of whole 8-pixel blocks take the
    // converter's output straight, others get it through a picture.
    for (const QSize size : {QSize(1272, 716), QSize(650, 490)}) {
        SCOPED_TRACE(size.width());
        movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, size.width(), size.height());
        const QImage expected = cRTSPFrameExtractor(movie).CurrentPicture(movie);
        ASSERT_EQ(expected.size(), size);
        const int64_t conversions = Fixtures::EventLoopScales();
        camera->GotImage();
        ASSERT_TRUE(WaitForRoad(*camera));
        EXPECT_EQ(Fixtures::EventLoopScales(), conversions) << "converted on the event loop";
        EXPECT_TRUE(camera->CurrentImage.isNull()); // nobody else took a picture

        ServerView view(name);
        ASSERT_NE(view.fd, -1);
        ASSERT_EQ(view.u32(3), uint32_t(size.width()));
        ASSERT_EQ(view.u32(7), uint32_t(size.height()));
        const size_t rowBytes = size_t(size.width()) * 3;
        for (int y = 0; y < size.height(); ++y)
            ASSERT_EQ(std::memcmp(view.data + 35 + size_t(y) * rowBytes, expected.constScanLine(y), rowBytes), 0)
                << "row " << y;

        // A newer decoded picture does not change the tick's: GetImage gives the exported one.
        movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV444P, size.width(), size.height());
        EXPECT_EQ(camera->GetImage(0).convertToFormat(QImage::Format_RGB888), expected);
    }

    // With the monitor window open: the tick's picture, for the window and its picture before adjustment, is
    // made by the decode workers too.
    camera->ShowMonitorWindow(0, false);
    ASSERT_TRUE(camera->MyMonitorWindow);
    movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, 640, 480);
    const QImage expected = cRTSPFrameExtractor(movie).CurrentPicture(movie);
    const int64_t conversions = Fixtures::EventLoopScales();
    camera->GotImage();
    ASSERT_TRUE(WaitForRoad(*camera));
    EXPECT_EQ(Fixtures::EventLoopScales(), conversions) << "converted on the event loop";
    EXPECT_EQ(camera->MyMonitorWindow->CurrentImage, expected);
    EXPECT_EQ(camera->MyMonitorWindow->unprocessedImage, expected);
    ServerView view(name);
    ASSERT_NE(view.fd, -1);
    ASSERT_EQ(view.u32(3), 640u);
    EXPECT_EQ(std::memcmp(view.data + 35, expected.constScanLine(0), 640 * 3), 0);
}

// A plain camera's tick pictures are made in the movie's own blocks, taken back once nobody holds them: a
// steady stream goes round two (the tick's and the next one's). The camera keeps none as a spare to decode
// into: nothing decodes into it (at 3840 x 2160 a block is 25 MB).
TEST_F(RTSPSocketTest, APlainCameraKeepsNoPictureBlockItNeverUses)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    FakeMovie& movie = *movies[0];
    movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, 640, 480);
    movie.state = cRTSPMovie::kLoadStateComplete;
    movie.frame = true;
    camera->ShowMonitorWindow(0, false);
    ASSERT_TRUE(camera->MyMonitorWindow);
    std::set<const uchar*> blocks;
    for (int tick = 0; tick < 6; ++tick) {
        camera->GotImage();
        ASSERT_TRUE(WaitForRoad(*camera));
        blocks.insert(camera->GetImage(0).constBits());
    }
    EXPECT_EQ(blocks.size(), 2u) << "the camera keeps a block besides the tick's picture";
}

// A camera whose pictures nobody wants any more (its window closed, its ticks going on) lets its free picture
// blocks go after a few ticks, as one whose pictures go straight to the helper does.
TEST_F(RTSPSocketTest, FreePictureBlocksGoBackOnceNobodyWantsTheCamerasPictures)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    FakeMovie& movie = playingMovie();
    camera->ShowMonitorWindow(0, false);
    ASSERT_TRUE(camera->MyMonitorWindow);
    const size_t before = GuardPage::Outstanding();
    camera->MyQTExporter = std::make_unique<cRTSPFrameExtractor>(
        movie, cRTSPFrameExtractor::Memory{&GuardPage::Allocate, &GuardPage::Release});
    for (int tick = 0; tick < 4; ++tick) {
        camera->GotImage();
        ASSERT_TRUE(WaitForRoad(*camera));
        ASSERT_FALSE(camera->GetImage(0).isNull());
    }
    ASSERT_GT(GuardPage::Outstanding(), before);
    camera->currentUnprocessedImage = QImage(); // the window's last picture, no free block

    camera->MyMonitorWindow->close();
    ASSERT_TRUE(WaitUntil([&] { return !camera->MyMonitorWindow; }));
    camera->GotImage();
    ASSERT_TRUE(WaitForRoad(*camera));
    // The blocks of the last pictures shown, and the free ones.
    const size_t kept = GuardPage::Outstanding();
    for (int tick = 1; tick <= cRTSPFrameExtractor::kIdleTicks; ++tick) {
        camera->GotImage();
        ASSERT_TRUE(WaitForRoad(*camera));
    }
    EXPECT_LT(GuardPage::Outstanding(), kept);
}

namespace {

// A scripted RTSP server: asks for Basic credentials, then answers DESCRIBE with a redirection. With no
// redirection set it answers nothing and only records what arrives.
class RedirectingServer : public QObject
{
public:
    explicit RedirectingServer(const QHostAddress& address)
    {
        ok = server.listen(address, 0);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(*socket); });
            }
        });
    }

    QTcpServer server;
    bool ok = false;
    QString location; // where DESCRIBE is sent; empty: silent
    QByteArray received;

private:
    void serve(QTcpSocket& socket)
    {
        const QByteArray arrived = socket.readAll();
        received += arrived;
        QByteArray& pending = buffers_[&socket];
        pending += arrived;
        if (location.isEmpty())
            return;
        qsizetype end;
        while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray request = pending.left(end + 2);
            pending.remove(0, end + 4);
            QByteArray cseq = "0";
            for (const QByteArray& line : request.split('\n'))
                if (line.toLower().startsWith("cseq:"))
                    cseq = line.mid(5).trimmed();
            QByteArray reply;
            if (!request.contains("Authorization:"))
                reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq + "\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";
            else if (request.startsWith("DESCRIBE"))
                reply = "RTSP/1.0 302 Moved Temporarily\r\nCSeq: " + cseq + "\r\nLocation: " + location.toUtf8() + "\r\n\r\n";
            else
                reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
            socket.write(reply);
        }
    }

    std::map<QTcpSocket*, QByteArray> buffers_;
};

} // namespace

TEST_F(RTSPSocketTest, CredentialsNeverFollowARedirectionToAnotherHost)
{
    RedirectingServer elsewhere(QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(elsewhere.ok);
    RedirectingServer camera(QHostAddress::LocalHost);
    ASSERT_TRUE(camera.ok);
    camera.location = QStringLiteral("rtsp://127.0.0.2:%1/x").arg(elsewhere.server.serverPort());

    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://admin:Zq7pw@127.0.0.1:%1/live").arg(camera.server.serverPort()));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto rtsp = loadRTSP(r, false, std::chrono::milliseconds(60000));
    WaitUntil([&] { return rtsp->OpenErrorBox != nullptr || !elsewhere.received.isEmpty(); }, 10000);
    RunEventsFor(300);
    EXPECT_TRUE(camera.received.contains("DESCRIBE")) << camera.received.toStdString();
    EXPECT_TRUE(camera.received.contains("Authorization: Basic")); // the camera itself was asked properly
    EXPECT_FALSE(elsewhere.received.contains("Authorization")) << elsewhere.received.toStdString();
    EXPECT_TRUE(elsewhere.received.isEmpty()) << elsewhere.received.toStdString();
    // (The client may connect to the new host; its first request there is never sent.)
    ASSERT_TRUE(rtsp->OpenErrorBox);
    EXPECT_TRUE(rtsp->OpenErrorBox->text().contains(QStringLiteral("redirected to another host")))
        << rtsp->OpenErrorBox->text().toStdString();
    EXPECT_FALSE(rtsp->OpenErrorBox->text().contains(QStringLiteral("Zq7")));
    rtsp->GotImage();
    EXPECT_EQ(rtsp->GetStatus(), QStringLiteral("quicktime reports load error."));
}

// An open that hangs: a server that takes the connection and never answers. Neither switching the camera off,
// nor deleting it, nor the quit waits for it; the quit waits a second at most for the sessions to end, and a
// stopped session reports nothing.
TEST_F(RTSPSocketTest, NeitherSwitchingOffNorDeletingNorQuittingWaitsForAHungOpen)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString url = QStringLiteral("rtsp://127.0.0.1:%1/x").arg(silent.serverPort());
    std::vector<std::unique_ptr<QTcpSocket>> taken; // held open, never answered
    const auto connections = [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection())
            taken.emplace_back(socket);
        return taken.size();
    };
    const CXMLRef r = rtspRecord(url);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    ASSERT_TRUE(WaitUntil([&] { return connections() >= 1; }));
    QElapsedTimer clock;
    clock.start();
    camera->SetEnabled(false);
    EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs) << "the open is waited for";
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Disconnected"));

    camera->SetEnabled(true); // a second session, which hangs as well
    ASSERT_TRUE(WaitUntil([&] { return connections() >= 2; }));
    clock.restart();
    camera->Delete();
    EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs) << "the open is waited for";

    const CXMLRef second = rtspRecord(url, QStringLiteral("Gate"));
    second->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto other = loadRTSP(second);
    ASSERT_TRUE(WaitUntil([&] { return connections() >= 3; }));
    clock.restart();
    for (const auto& [name, step] : AppLifecycle::ShutdownSteps())
        if (name == QStringLiteral("StopRTSPCameras"))
            step();
    EXPECT_LT(clock.elapsed(), AfterTimer(1000)) << "the quit waited longer than its second";
    EXPECT_FALSE(other->MyMovie);

    // Every session ends by itself and reports nothing.
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(5)));
    RunEventsFor(100);
    EXPECT_EQ(other->OpenErrorBox, nullptr);
    EXPECT_EQ(camera->OpenErrorBox, nullptr);
}

TEST_F(RTSPSocketTest, AdjustedPicturesGoThroughTheHelperAndTheMonitorWindowGetsThePictureBeforeIt)
{
    const Fixtures::HelperSession helper;
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("VFlip0"), true);
    r->SetIntegervalue(QStringLiteral("ReEncodeQuality0"), 30);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    FakeMovie& movie = *movies[0];
    movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, 64, 48);
    movie.state = cRTSPMovie::kLoadStateComplete;
    movie.frame = true;
    const auto restore = qScopeGuard([] { TessavaneTargetModule::TessavaneIsLocalConnection = false; });

    // No monitor window (the pre-roll ring wants the tick): the adjusted picture, re-encoded for a server
    // on another machine.
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    TessavaneTargetModule::TessavaneIsLocalConnection = false;
    camera->GotImage();
    ASSERT_TRUE(WaitForRoad(*camera));
    const QImage adjusted = camera->GetImage(0);
    ASSERT_EQ(adjusted.size(), QSize(64, 48));
    EXPECT_TRUE(camera->currentUnprocessedImage.isNull());
    EXPECT_FALSE(camera->LastProfileDictionary);
    const QByteArray jpeg = camera->GetImageData(0);
    EXPECT_TRUE(jpeg.startsWith("\xFF\xD8"));
    cJPEGCodec codec;
    EXPECT_EQ(codec.Decode(jpeg).size(), QSize(64, 48));

    // With the monitor window: it gets the picture as the movie gave it, and the adjustment's statistics.
    camera->ShowMonitorWindow(0, false);
    ASSERT_TRUE(camera->MyMonitorWindow);
    camera->GotImage();
    EXPECT_TRUE(camera->FrameInFlight()) << "the round trip is not made on the event loop";
    ASSERT_TRUE(WaitForRoad(*camera));
    const QImage original = camera->currentUnprocessedImage;
    ASSERT_EQ(original.size(), QSize(64, 48));
    EXPECT_EQ(camera->MyMonitorWindow->unprocessedImage, original);
    const QImage flipped = camera->GetImage(0).convertToFormat(QImage::Format_RGB888);
    EXPECT_EQ(flipped, original.mirrored(true, true));
    EXPECT_EQ(adjusted.convertToFormat(QImage::Format_RGB888), flipped);
    ASSERT_TRUE(camera->LastProfileDictionary);
    EXPECT_EQ(camera->LastProfileDictionary->value(QStringLiteral("finalsize")).toInt(),
              int(camera->GetImageData(0).size()));

    // A server on this machine reads the shared memory: no JPEG is made.
    TessavaneTargetModule::TessavaneIsLocalConnection = true;
    camera->GotImage();
    ASSERT_TRUE(WaitForRoad(*camera));
    EXPECT_FALSE(camera->GetImage(0).isNull());
    EXPECT_TRUE(camera->LastData.isEmpty());
    EXPECT_FALSE(camera->LastProfileDictionary->contains(QStringLiteral("finalsize")));
}

// Ticks of an adjusted camera that come while another request holds the helper wait their turn, with their
// round trips posted ahead, each with the picture the movie had when it came (also those posted only once
// earlier ones are done), made off the event loop; one that waited longer than a lane keeps such frames is
// dropped for the helper, and the camera's drop line says so.
TEST_F(RTSPSocketTest, AdjustedTicksWaitForTheHelperWithTheirRoundTripsPostedAhead)
{
    const auto camera = tickedAdjustedCamera();
    std::vector<int> shown; // the width of each tick's picture
    QObject watch;
    QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &watch,
                     [&] { shown.push_back(camera->GetImage(0).width()); });
    const Fixtures::LogCapture log;
    const auto held = holdHelperQueue();
    const int64_t conversions = Fixtures::EventLoopScales();
    tick(*camera, 64); // on its way to the helper
    ASSERT_TRUE(camera->FrameInFlight());
    QElapsedTimer waited;
    waited.start();
    tick(*camera, 80);
    // Waits past the time a lane keeps a frame for the helper.
    ASSERT_TRUE(WaitUntil([&] { return waited.elapsed() > cDecodeLane::kHelperBacklogMs + 50; },
                          AfterTimer(int(cDecodeLane::kHelperBacklogMs))));
    // More than are posted ahead at once.
    std::vector<int> expected{64};
    for (int width = 96; width < 96 + 2 * (cDecodeLane::kAheadFrames + 3); width += 2) {
        tick(*camera, width);
        expected.push_back(width);
    }
    *held = false;
    ASSERT_TRUE(WaitUntil([&] { return !camera->FrameInFlight(); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(Fixtures::EventLoopScales(), conversions) << "ticks converted on the event loop";
    cDecodeLane::WritePendingDrops();
    const QStringList drops = log.Lines().filter(QStringLiteral("frames dropped"));
    ASSERT_EQ(drops.size(), 1) << drops.join('\n').toStdString();
    EXPECT_TRUE(drops[0].startsWith(QStringLiteral("tlBl: Porch: 1 frames dropped in the last ")));
    EXPECT_TRUE(drops[0].endsWith(QStringLiteral(", the picture helper could not adjust them all in time")))
        << drops[0].toStdString();
}

// A monitor window opened on an adjusted camera while its ticks wait on the helper's queue (planned, and posted
// ahead, when nobody watched them) shows each of them as it reaches the road, the picture before adjustment
// made off the event loop: none is skipped for having been planned before the window opened.
TEST_F(RTSPSocketTest, AWindowOpenedWhileTicksWaitOnTheHelperShowsEachOfThem)
{
    const auto camera = tickedAdjustedCamera();
    std::vector<int> shown; // at each road: the width of the window's picture before adjustment (0: none)
    QObject watch;
    QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &watch, [&] {
        shown.push_back(camera->MyMonitorWindow ? camera->MyMonitorWindow->unprocessedImage.width() : -1);
    });
    const auto held = holdHelperQueue();
    tick(*camera, 64); // planned
    ASSERT_TRUE(camera->FrameInFlight());
    tick(*camera, 80); // its round trip posted ahead
    camera->ShowMonitorWindow(0, false); // its first picture is the movie's current one, as asked
    ASSERT_TRUE(camera->MyMonitorWindow);
    const int64_t conversions = Fixtures::EventLoopScales();
    tick(*camera, 96);
    *held = false;
    ASSERT_TRUE(WaitUntil([&] { return !camera->FrameInFlight(); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    EXPECT_EQ(shown, (std::vector<int>{64, 80, 96}));
    ASSERT_TRUE(camera->MyMonitorWindow);
    EXPECT_EQ(camera->MyMonitorWindow->CurrentImage.convertToFormat(QImage::Format_RGB888),
              camera->MyMonitorWindow->unprocessedImage.convertToFormat(QImage::Format_RGB888).mirrored(true, true))
        << "the window shows the tick's adjusted picture";
    EXPECT_EQ(Fixtures::EventLoopScales(), conversions) << "ticks converted on the event loop";
}

// An adjusted camera deleted while the helper is stopped (a debugger, a swapping machine) and its requests wait
// on the helper's queue (a tick, a tick's round trip posted ahead, an ask for its picture): none is sent, so
// none waits on the helper, times it out, puts the camera on its plain-picture spell or has the helper replaced.
TEST_F(RTSPSocketTest, ACameraDeletedWhileTheHelperIsStoppedSendsItNoneOfItsWaitingFrames)
{
    const auto camera = tickedAdjustedCamera();
    ASSERT_TRUE(Globals::PrismelShell && Globals::PrismelShell->WaitForRunning(10000));
    const qint64 stopped = Globals::PrismelShell->ProcessID();
    const Fixtures::LogCapture log;
    const auto held = holdHelperQueue();
    tick(*camera, 64); // planned
    ASSERT_TRUE(camera->FrameInFlight());
    tick(*camera, 80); // its round trip posted ahead
    QObject asker;
    bool answered = false;
    camera->AskImage(0, &asker, [&](QImage) { answered = true; });
    ASSERT_FALSE(answered) << "the ask does not wait on the helper's queue";

    ASSERT_EQ(::kill(pid_t(stopped), SIGSTOP), 0);
    const auto resume = qScopeGuard([stopped] { ::kill(pid_t(stopped), SIGCONT); });
    camera->Delete();
    // The camera's requests go in the order posted: this one, last, runs once the others are done.
    auto passed = std::make_shared<std::atomic<bool>>(false);
    PictureManipulation::RunOnHelperQueue([passed] { *passed = true; }, static_cast<const iCamInterface*>(camera.get()));
    QElapsedTimer clock;
    clock.start();
    *held = false;
    ASSERT_TRUE(WaitUntil([&] { return passed->load(); }, AfterTimer(Fixtures::HelperReplyTimeoutMs())));
    EXPECT_LT(clock.elapsed(), Fixtures::HelperReplyTimeoutMs()) << "a request waited on the stopped helper";
    QCoreApplication::processEvents();
    EXPECT_EQ(log.Lines().filter(QStringLiteral("core image timeout")).join('\n').toStdString(), "");
    EXPECT_EQ(log.Lines().filter(QStringLiteral("took the picture helper too long")).join('\n').toStdString(), "");
    ASSERT_TRUE(Globals::PrismelShell);
    EXPECT_EQ(Globals::PrismelShell->ProcessID(), stopped) << "the helper was replaced";
    EXPECT_FALSE(answered);
}

// The asks outside a tick (the server's snapshot, the opening of the monitor window) never wait on the
// helper: beside a hung helper an adjusted camera holds the event loop no longer than a plain one. Such an
// ask is served the newest adjusted picture while it is fresh, else the picture as the movie gives it.
TEST_F(RTSPSocketTest, BesideAHungHelperAnAdjustedCameraHoldsTheEventLoopNoLongerThanAPlainOne)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    const qint64 hung = Fixtures::HangTheHelper(scripts);
    ASSERT_NE(hung, 0);
    const auto restore = qScopeGuard([] { TessavaneTargetModule::TessavaneIsLocalConnection = false; });
    TessavaneTargetModule::TessavaneIsLocalConnection = false;
    const auto streaming = [&](const QString& name, bool adjusted) {
        const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"), name);
        if (adjusted)
            r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const auto camera = loadRTSP(r, true);
        camera->FPSTimer->SetMode(cTimer::ModeOff); // the test ticks
        playingMovie();
        return camera;
    };
    // The longest the event loop went without serving a 5 ms timer while the steps ran.
    const auto longestHold = [](const std::function<void()>& steps) {
        QElapsedTimer since;
        qint64 longest = 0;
        QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        beat.setInterval(5);
        QObject::connect(&beat, &QTimer::timeout, [&] { longest = std::max(longest, since.restart()); });
        beat.start();
        since.start();
        steps();
        return std::max(longest, since.elapsed());
    };
    const auto asks = [&](RTSPSocket& camera, bool adjusting) {
        for (int tick = 0; tick < 3; ++tick) {
            camera.GotImage(); // nobody wants the tick's picture
            EXPECT_FALSE(camera.GetImageData(camera.UniqueID).isEmpty()) << "the server's snapshot";
        }
        // A plain camera's window shows the current picture at once; an adjusted one's is adjusted on the
        // helper's queue first, off the event loop.
        camera.ShowMonitorWindow(0, false);
        EXPECT_EQ(camera.MyMonitorWindow->CurrentImage.isNull(), adjusting);
        camera.GotImage();
        RunEventsFor(300);
    };
    const auto plain = streaming(QStringLiteral("Porch"), false);
    const auto adjusted = streaming(QStringLiteral("Gate"), true);
    const qint64 plainHold = longestHold([&] { asks(*plain, false); });
    // The window's ask waits on the hung helper off the event loop until its time-out, and gets the time-out
    // picture; the tick queued behind it, caught by the helper's replacement with no fresh adjusted picture to
    // stand in, is skipped and leaves the window's picture as it is (or, on a loaded machine, is adjusted by
    // the replacement helper, ready before the tick reached the queue): never the movie's plain picture. The
    // helper is replaced.
    const auto tickPicture = [](const QImage& picture) { return picture.isNull() || picture.size() == QSize(64, 48 + 18); };
    const auto windowPicture = [](const QImage& picture) {
        return picture.size() == QSize(240, 240) || picture.size() == QSize(64, 48 + 18);
    };
    const auto sizeOf = [](const QImage& picture) {
        return std::to_string(picture.width()) + "x" + std::to_string(picture.height());
    };
    Fixtures::LogCapture log;
    const qint64 adjustedHold = longestHold([&] {
        asks(*adjusted, true);
        ASSERT_TRUE(WaitForRoad(*adjusted));
        EXPECT_TRUE(tickPicture(adjusted->GetImage(0))) << sizeOf(adjusted->GetImage(0));
        ASSERT_TRUE(WaitUntil([&] { return !adjusted->MyMonitorWindow->CurrentImage.isNull(); },
                              AfterTimer(Fixtures::HelperReplyTimeoutMs())));
        EXPECT_TRUE(windowPicture(adjusted->MyMonitorWindow->CurrentImage))
            << sizeOf(adjusted->MyMonitorWindow->CurrentImage);
        ASSERT_TRUE(WaitUntil([&] { return Globals::PrismelShell && Globals::PrismelShell->ProcessID() != hung; }));
    });
    EXPECT_EQ(log.Lines().count(QStringLiteral("tlBl: core image timeout: \"Gate\"")), 1)
        << "only the ask waited on the hung helper";
    std::cout << "longest hold of the event loop: adjusted camera " << adjustedHold << " ms, plain camera "
              << plainHold << " ms\n";
    // An event loop that waited on the hung helper would be held for the helper's whole time-out.
    EXPECT_LT(adjustedHold, Fixtures::HelperReplyTimeoutMs()) << "the event loop waited for the helper";

    adjusted->GotImage();
    ASSERT_TRUE(WaitForRoad(*adjusted));
    const QImage made = adjusted->GetImage(0);
    ASSERT_EQ(made.size(), QSize(64, 66));
    const QByteArray madeBytes = adjusted->GetImageData(0);

    // A tick nobody wants: the newest adjusted picture and its bytes while fresh, then the movie's own.
    adjusted->MyMonitorWindow->close();
    ASSERT_TRUE(WaitUntil([&] { return !adjusted->MyMonitorWindow; }));
    adjusted->LastAdjusted.arrival = FrameClock::Now(); // fresh, however long a loaded machine took since
    adjusted->GotImage();
    EXPECT_FALSE(adjusted->FrameInFlight());
    EXPECT_EQ(adjusted->GetImage(0), made);
    EXPECT_EQ(adjusted->GetImageData(0), madeBytes);
    adjusted->LastAdjusted.arrival = adjusted->LastAdjusted.arrival.addMSecs(-cCameraDriver::kAdjustedFreshMs - 1);
    adjusted->GotImage();
    EXPECT_EQ(adjusted->GetImage(0).size(), QSize(64, 48));
    EXPECT_NE(adjusted->GetImageData(0), madeBytes);
}

// The server's snapshot of an adjusted RTSP camera nobody watches: its picture is adjusted on the helper's
// queue and the reply carries it, for a server on this machine too (this driver's bytes are always a JPEG
// of its picture).
TEST_F(RTSPSocketTest, TheServersSnapshotOfAnUnwatchedAdjustedCameraCarriesTheAdjustedPicture)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link_->Connect());
    ASSERT_TRUE(TessavaneTargetModule::TessavaneIsLocalConnection);
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    camera->FPSTimer->SetMode(cTimer::ModeOff); // the test ticks
    playingMovie();
    camera->GotImage(); // nobody wants the tick's picture
    EXPECT_FALSE(camera->FrameInFlight());

    cTargetCommand snap;
    snap.TargetClassType = "Sysm";
    snap.Command = "ASnp";
    snap.TargetClassID = camera->UniqueID;
    snap.SenderClassID = 91;
    // Asked again within the same tick, once the first ask's picture is kept: the adjusted picture each time,
    // never the tick's plain picture taken for the first ask.
    for (int ask = 1; ask <= 3; ++ask) {
        SCOPED_TRACE(ask);
        link_->server.Send(snap);
        ASSERT_TRUE(link_->server.WaitForCommand("    ", ask));
        const cTargetCommand reply = link_->server.Commands().back();
        EXPECT_EQ(reply.TargetClassID, 91);
        EXPECT_EQ(cJPEGCodec().Decode(reply.TheData.value_or(QByteArray())).size(), QSize(64, 48 + 18));
    }
}

// The server on this machine asks a snapshot of an adjusted camera nobody watches; while the ask waits on a hung
// helper, a fresh adjusted picture is kept without bytes (as one made for a server on this machine is), and the
// ask is caught by the helper's replacement: its reply is that picture, encoded off the event loop, as a
// snapshot's time-out encodes it.
TEST_F(RTSPSocketTest, AnAskCaughtByTheHelpersReplacementEncodesTheKeptPictureOffTheEventLoop)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    const qint64 hung = Fixtures::HangTheHelper(scripts);
    ASSERT_NE(hung, 0);
    const auto restore = qScopeGuard([] { TessavaneTargetModule::TessavaneIsLocalConnection = false; });
    TessavaneTargetModule::TessavaneIsLocalConnection = true;
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    camera->FPSTimer->SetMode(cTimer::ModeOff); // the test ticks
    playingMovie();
    camera->GotImage(); // nobody wants the tick's picture

    std::optional<QByteArray> bytes;
    camera->AskImageData(camera->UniqueID, nullptr, [&](QByteArray made) { bytes = std::move(made); });
    const auto requestRuns = [] {
        if (!PictureManipulation::CICriticalSection->tryLock())
            return true;
        PictureManipulation::CICriticalSection->unlock();
        return false;
    };
    ASSERT_TRUE(WaitUntil(requestRuns)) << "the ask's request holds the helper's section";
    ASSERT_FALSE(bytes);
    const QSize large(3840, 2160);
    camera->LastAdjusted = {Fixtures::TestPicture(large.width(), large.height()), {}, FrameClock::Now()};
    const int64_t encodes = Fixtures::EventLoopEncodes();
    ::kill(pid_t(hung), SIGKILL);
    // The helper's end is seen within a slice of the request's wait, while the kept picture is fresh.
    ASSERT_TRUE(WaitUntil([&] { return bytes.has_value(); }));
    EXPECT_EQ(Fixtures::EventLoopEncodes(), encodes) << "encoded on the event loop";
    EXPECT_EQ(cJPEGCodec().Decode(*bytes).size(), large);
}

TEST(RTSPMovie, StoppingNeverWaitsForASilentServerAndOpeningHasATimeLimit)
{
    // A server that takes the connection and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    const QString url = QStringLiteral("rtsp://127.0.0.1:%1/x").arg(silent.serverPort());

    for (const std::chrono::milliseconds limit : {cGstMovie::kOpenTimeout, std::chrono::milliseconds(700)}) {
        SCOPED_TRACE(limit.count());
        cGstMovie movie(url, limit);
        int failures = 0;
        QObject::connect(&movie, &cRTSPMovie::Failed, &movie, [&](bool opening) {
            EXPECT_TRUE(opening);
            ++failures;
        });
        movie.autoplay();
        ASSERT_TRUE(silent.hasPendingConnections() || silent.waitForNewConnection(5000)) << "the movie connects";
        const std::unique_ptr<QTcpSocket> held(silent.nextPendingConnection()); // open, never answered
        EXPECT_EQ(movie.LoadState(), cRTSPMovie::kLoadStateLoading);
        if (limit == cGstMovie::kOpenTimeout) {
            // A stop that waited for the server would wait out the open's time limit.
            ASSERT_GT(limit.count(), kLoadedMachineMarginMs);
            QElapsedTimer clock;
            clock.start();
            movie.stop();
            EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs) << "the server is not waited for";
            RunEventsFor(100);
            EXPECT_EQ(failures, 0); // stopped on purpose: nothing failed
            EXPECT_EQ(movie.LoadState(), cRTSPMovie::kLoadStateLoading);
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return failures == 1; }, AfterTimer(int(limit.count()))));
        EXPECT_EQ(movie.LoadState(), cRTSPMovie::kLoadStateError);
        // Connected, asked, never answered.
        EXPECT_EQ(movie.ErrorDescription(),
                  url + QStringLiteral(": the camera did not answer within %1 s").arg(limit.count() / 1000));
    }
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(5)));
}

// Only RTSP reaches the client: a local file, a list of files, another protocol or the client's own variants of
// RTSP are refused before anything is opened or connected; an RTSP URL, plain or over TLS and in any letter
// case, reaches its server.
TEST(RTSPMovie, OnlyRTSPURLsAreOpened)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Whether anything opened the FIFO shows: a writer gets in only while a reader has it open (or waits to).
    const QString fifo = QDir(folder.path()).filePath(QStringLiteral("camera"));
    ASSERT_EQ(mkfifo(fifo.toUtf8().constData(), 0600), 0);
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const QString at = QStringLiteral("127.0.0.1:") + QString::number(server.serverPort());

    const struct
    {
        QString url;
        bool reachesServer;
    } cases[] = {
        {QStringLiteral("file:") + fifo, false},
        {fifo, false},
        {QStringLiteral("concat:") + fifo, false},
        {QStringLiteral("http://") + at + QStringLiteral("/video"), false},
        {QStringLiteral("tcp://") + at, false},
        {QStringLiteral("rtspt://") + at + QStringLiteral("/live"), false},
        {QStringLiteral("rtspu://") + at + QStringLiteral("/live"), false},
        {QStringLiteral("rtsph://") + at + QStringLiteral("/live"), false},
        {QStringLiteral("file:///rtsp://") + at, false},
        {QStringLiteral("rtsp://") + at + QStringLiteral("/live"), true},
        {QStringLiteral("rtsps://") + at + QStringLiteral("/live"), true},
        {QStringLiteral("RTSP://") + at + QStringLiteral("/live"), true},
        {QStringLiteral("RtSpS://") + at + QStringLiteral("/live"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        cGstMovie movie(c.url, std::chrono::milliseconds(1500));
        int failures = 0;
        QObject::connect(&movie, &cRTSPMovie::Failed, &movie, [&](bool opening) {
            EXPECT_TRUE(opening);
            ++failures;
        });
        movie.autoplay();
        if (c.reachesServer) {
            ASSERT_TRUE(server.hasPendingConnections() || server.waitForNewConnection(5000));
            movie.stop(); // before the connection ends: no second try over another transport
            delete server.nextPendingConnection();
            continue;
        }
        EXPECT_TRUE(WaitUntil([&] { return failures == 1; })); // refused at once
        EXPECT_EQ(movie.LoadState(), cRTSPMovie::kLoadStateError);
        EXPECT_FALSE(movie.HasFrame());
        EXPECT_EQ(movie.ErrorDescription().toStdString(),
                  (c.url + QStringLiteral(": not an RTSP URL (rtsp:// or rtsps://), not opened")).toStdString());
        const int writer = ::open(fifo.toUtf8().constData(), O_WRONLY | O_NONBLOCK);
        EXPECT_EQ(writer, -1) << "the FIFO was opened";
        if (writer >= 0)
            ::close(writer); // lets a waiting reader go on
        // The event loop ran meanwhile and may have taken the connection already.
        EXPECT_FALSE(server.hasPendingConnections() || server.waitForNewConnection(200)) << "a connection was made";
        while (server.hasPendingConnections())
            delete server.nextPendingConnection();
    }
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::seconds(5)));
}

// A damaged stream makes FFmpeg's decoder complain in many kinds of message: together they get no more than FFmpeg's
// share of the log, and a camera's own line still passes at once.
TEST(FFmpegLogRoute, MessagesOfManyKindsAreCappedTogether)
{
    FFmpegLog::Route();
    FFmpegLog::Speaker drive;
    drive.camera = QStringLiteral("Drive");
    drive.source = QStringLiteral("FFmpeg, Drive (camera 8)");
    FFmpegLog::SpeakOnThisThread(&drive);
    const auto quiet = qScopeGuard([] { FFmpegLog::SpeakOnThisThread(nullptr); });
    Fixtures::LogCapture log;
    for (int i = 0; i < 5000; ++i) {
        char word[8] = {};
        for (int n = i, k = 0; k < 4; ++k, n /= 26)
            word[k] = char('a' + n % 26);
        av_log(nullptr, AV_LOG_ERROR, "RTP: %s packet of %d bytes", word, i);
        av_log(nullptr, AV_LOG_ERROR, " refused\n");
    }
    TessavaneSupport::writeLog(QStringLiteral("Drive: streaming again"), QStringLiteral("tlBl"),
                               QStringLiteral("Drive (camera 8)"));
    int fromFFmpeg = 0;
    for (const QString& line : log.Lines())
        fromFFmpeg += line.startsWith(QStringLiteral("tlBl: Drive: RTP: ")) ? 1 : 0;
    EXPECT_GE(fromFFmpeg, LogLimiter::Burst);
    EXPECT_LE(fromFFmpeg, LogLimiter::SourceCap);
    EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: Drive: streaming again")));
}

// FFmpeg's own lines go out under the camera their movie is for: those about its demuxer's or decoder's
// context from any thread (a decoder's slice threads log too), the others when written on its worker's
// thread; errors only, each once whole, without FFmpeg's "[name @ address]" and without the user information
// of any URL. What cannot be tied to a camera, or is about a muted one, is dropped.
TEST(FFmpegLogRoute, EachLineGoesOutUnderItsCameraOrNotAtAll)
{
    FFmpegLog::Route();
    FFmpegLog::Speaker porch, muted;
    porch.camera = QStringLiteral("Porch");
    porch.source = QStringLiteral("FFmpeg, Porch (camera 1)");
    muted.camera = QStringLiteral("Gate");
    muted.source = QStringLiteral("FFmpeg, Gate (camera 2)");
    muted.mute = true;
    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    ASSERT_TRUE(h264);
    const FFmpeg::CodecContextPtr decoder(avcodec_alloc_context3(h264)), stray(avcodec_alloc_context3(h264)),
        silenced(avcodec_alloc_context3(h264));
    const std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> demuxer(avformat_alloc_context(),
                                                                               &avformat_free_context);
    ASSERT_TRUE(decoder && stray && silenced && demuxer);
    decoder->opaque = &porch;
    silenced->opaque = &muted;
    demuxer->opaque = &porch;
    demuxer->iformat = av_find_input_format("rtsp");

    const struct
    {
        const char* what;
        void* context;
        bool threadSpeaks; // the writing thread is the movie's worker
        int level;
        std::vector<const char*> pieces;
        const char* logged; // nullptr: nothing
    } cases[] = {
        {"decoder, slice thread", decoder.get(), false, AV_LOG_ERROR, {"Invalid level prefix\n"},
         "tlBl: Porch: h264: Invalid level prefix"},
        {"demuxer, other thread", demuxer.get(), false, AV_LOG_ERROR, {"method DESCRIBE failed: 401 Unauthorized\n"},
         "tlBl: Porch: rtsp: method DESCRIBE failed: 401 Unauthorized"},
        {"no context, worker", nullptr, true, AV_LOG_ERROR,
         {"Could not open rtsp://admin:secret@10.0.0.5:554/live\n"}, "tlBl: Porch: Could not open rtsp://10.0.0.5:554/live"},
        {"context of no camera's, worker", stray.get(), true, AV_LOG_FATAL, {"no frame!\n"}, "tlBl: Porch: h264: no frame!"},
        {"line in pieces, worker", nullptr, true, AV_LOG_ERROR, {"RTP: bad packet", " of 12 bytes\n"},
         "tlBl: Porch: RTP: bad packet of 12 bytes"},
        {"warning, worker", decoder.get(), true, AV_LOG_WARNING, {"RTP: missed 3 packets\n"}, nullptr},
        {"no context, other thread", nullptr, false, AV_LOG_ERROR, {"Connection refused\n"}, nullptr},
        {"context of no camera's, other thread", stray.get(), false, AV_LOG_ERROR, {"Invalid level prefix\n"}, nullptr},
        {"muted camera's decoder", silenced.get(), true, AV_LOG_ERROR, {"Invalid level prefix\n"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixtures::LogCapture log;
        std::thread([&] {
            if (c.threadSpeaks)
                FFmpegLog::SpeakOnThisThread(&porch);
            for (const char* piece : c.pieces)
                av_log(c.context, c.level, "%s", piece);
            FFmpegLog::SpeakOnThisThread(nullptr);
        }).join();
        EXPECT_EQ(log.Lines(), c.logged ? QStringList{QString::fromLatin1(c.logged)} : QStringList());
    }
    // Under a loss the decoder's lines are counted for the camera's drop line, a line in pieces once, and none is
    // written; once the loss is over they are written again.
    {
        Fixtures::LogCapture log;
        porch.holding = true;
        std::thread([&] {
            av_log(decoder.get(), AV_LOG_ERROR, "Could not find ref with POC %d\n", 7);
            av_log(decoder.get(), AV_LOG_ERROR, "error while decoding MB %d %d", 3, 4);
            av_log(decoder.get(), AV_LOG_ERROR, ", bytestream %d\n", -5);
        }).join();
        EXPECT_EQ(porch.held.exchange(0), 2);
        porch.holding = false;
        std::thread([&] { av_log(decoder.get(), AV_LOG_ERROR, "Invalid level prefix\n"); }).join();
        EXPECT_EQ(log.Lines(), QStringList{QStringLiteral("tlBl: Porch: h264: Invalid level prefix")});
    }
    demuxer->iformat = nullptr;
}

// A real movie whose server refuses the connection: the failure is told under the camera's name, with the
// reason the client met, never with the URL's credentials.
TEST_F(RTSPSocketTest, AFailedOpenIsToldUnderTheCamerasNameWithoutCredentials)
{
    quint16 port = 0;
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
        port = closed.serverPort();
    }
    const QString where = QStringLiteral("127.0.0.1:") + QString::number(port);
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://admin:secret@") + where + QStringLiteral("/live"));
    Fixtures::LogCapture log;
    const auto camera = loadRTSP(r);
    camera->SetEnabled(true);
    const QString told = QStringLiteral("tlBl: Porch: rtsp://") + where + QStringLiteral("/live: ");
    ASSERT_TRUE(WaitUntil([&] { return !log.Lines().filter(told).isEmpty(); }, 10000))
        << log.Lines().join(QLatin1Char('\n')).toStdString();
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("secret")) || line.contains(QStringLiteral("admin")))
            << line.toStdString();
    EXPECT_TRUE(log.Lines().filter(told).first().endsWith(QStringLiteral("Connection refused")))
        << log.Lines().filter(told).first().toStdString();
}

// Pictures of a size taken from no camera (a side below 2 pixels, beyond 8K UHD either way round, more pixels
// than 8K UHD) are dropped with their tick, before any window or the helper sees them, and told once in the
// words a JPEG camera's are; pictures of every size within go down the road. The camera is adjusted and
// watched: a picture too wide for the helper never reaches it.
TEST_F(RTSPSocketTest, PicturesOfASizeNotTakenAreDroppedWithTheirTickAndToldOnce)
{
    const Fixtures::HelperSession helper;
    const struct
    {
        int width, height;
        const char* told; // nullptr: the picture is taken
    } cases[] = {
        {1, 1, "tlRd: Porch: frame of 1x1 below 2x2 dropped"},
        {1, 480, "tlRd: Porch: frame of 1x480 below 2x2 dropped"},
        {640, 1, "tlRd: Porch: frame of 640x1 below 2x2 dropped"},
        {2, 2, nullptr},
        {16384, 16, "tlRd: Porch: frame of 16384x16 beyond 7680x4320 dropped"},
        {16, 7681, "tlRd: Porch: frame of 16x7681 beyond 7680x4320 dropped"},
        {7680, 16, nullptr},
        {16, 7680, nullptr},
        {4321, 7680, "tlRd: Porch: frame of 4321x7680 beyond 7680x4320 dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
        r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const auto camera = loadRTSP(r, true);
        camera->FPSTimer->SetMode(cTimer::ModeOff); // the test ticks
        FakeMovie& movie = playingMovie();
        movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, c.width, c.height);
        ASSERT_TRUE(movie.picture);
        camera->ShowMonitorWindow(0, false);
        FrameCounter frames(camera.get());
        Fixtures::LogCapture log;
        for (int tick = 0; tick < 3; ++tick) {
            camera->GotImage();
            ASSERT_TRUE(WaitForRoad(*camera));
        }
        EXPECT_EQ(frames.count(), c.told ? 0 : 3);
        if (c.told) {
            EXPECT_TRUE(camera->MyMonitorWindow->CurrentImage.isNull()) << "shown";
        }
        QStringList told, failures;
        for (const QString& line : log.Lines()) {
            if (line.contains(QStringLiteral(": frame of ")))
                told << line;
            if (line.contains(QStringLiteral("Exception")))
                failures << line;
        }
        EXPECT_EQ(told, c.told ? QStringList{QString::fromLatin1(c.told)} : QStringList());
        EXPECT_EQ(failures, QStringList());
        camera->Delete();
    }
}

// A stream given up because nothing it sends would end its outage soon is opened again at once, not after the
// retry period; any other loss of a stream that played waits the period.
TEST_F(RTSPSocketTest, AStreamGivenUpForAHopelessOutageIsOpenedAgainAtOnce)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    // A retry period far past the wait for what follows at once.
    const auto camera = loadRTSP(r, true, std::chrono::milliseconds(4 * AfterTimer(0)));
    ASSERT_EQ(movies.size(), 1u);
    for (const bool hopeless : {true, false}) {
        SCOPED_TRACE(hopeless ? "hopeless" : "lost");
        FakeMovie& movie = *movies.back();
        const size_t made = movies.size();
        movie.state = 100000;
        movie.frame = true;
        camera->GotImage();
        movie.reopenAtOnce = hopeless;
        movie.Fail(false);
        if (hopeless) {
            EXPECT_TRUE(WaitUntil([&] { return movies.size() == made + 1; }, AfterTimer(0)));
        } else {
            RunEventsFor(AfterTimer(0));
            EXPECT_EQ(movies.size(), made) << "opened again before the retry period";
        }
    }
}
