// The RTSP camera against GStreamer's RTSP server: H.264 and JPEG streams reach the shared-memory export at
// the camera's rate with the right pixels, a stream's first pictures are shown as they come, decoded by as many
// threads as their size needs, every tick counts while the stream is healthy whatever its rate and none once a
// stopped server brings no new picture, a lost stream comes back, a saved path is streamed at once, and
// credentials stay out of sight.
#include "RTSPHarness.h"

#include "fixtures/SelfMadeCertificate.h"

#include "drivers/common/ConnectionNotice.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPSetupWindow.h"
#include "fixtures/LogCapture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ServerView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sys/mman.h>

namespace {

struct UnlinkExport
{
    QString name;
    ~UnlinkExport() { shm_unlink(("/" + name.toUtf8()).constData()); }
};

// A picture of the stream as FFmpeg's own program decodes it (the tenth: the first ones may precede the
// stream's first key frame), packed RGB; empty when it cannot.
QByteArray referencePicture(const QString& url, int width, int height)
{
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", url,
                                            "-frames:v", "10", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!ffmpeg.waitForFinished(20000))
        return {};
    const QByteArray out = ffmpeg.readAllStandardOutput();
    const qsizetype frame = qsizetype(width) * height * 3;
    return out.size() == 10 * frame ? out.right(frame) : QByteArray();
}

// The mean difference of two pictures of the same still pattern, per colour byte.
double meanDifference(const unsigned char* a, const unsigned char* b, size_t bytes)
{
    double sum = 0;
    for (size_t i = 0; i < bytes; ++i)
        sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(bytes);
}

// Threads of this process with the name.
int threadsNamed(const QByteArray& name)
{
    int n = 0;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/") + tid + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            ++n;
    }
    return n;
}

using Fixtures::SelfMadeCertificate;

} // namespace

class RTSPStreamTest : public RTSPTest, public ::testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override
    {
        RTSPTest::SetUp();
        if (!RTSPTestServer::Available())
            GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    }
};

TEST_P(RTSPStreamTest, FramesReachTheExportAtTheSetRate)
{
    RTSPTestServer rtsp;
    ASSERT_TRUE(rtsp.Start());
    ASSERT_TRUE(link().ConnectWithSession());

    const CXMLRef r = rtspRecord(rtsp.Url(QString::fromLatin1(GetParam())));
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
    r->SetIntegervalue(QStringLiteral("prerollFrameCount0"), 3);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    UnlinkExport cleanup{cSharedFrameExport::NameFor(camera->UniqueID)};
    cTargetCommand subscribe;
    subscribe.TargetClassID = camera->UniqueID;
    Globals::subscribeToStream(subscribe);
    const size_t from = server().Packets.size();

    // The rate: ten notices a fifth of a second apart once the stream plays.
    ASSERT_TRUE(WaitUntil([&] { return server().FrameNotices(camera->UniqueID, from) >= 2; }, 20000));
    const int start = server().FrameNotices(camera->UniqueID, from);
    QElapsedTimer clock;
    clock.start();
    // Not slower than the rate: the wait's bound, ten periods and the loaded machine's margin.
    ASSERT_TRUE(WaitUntil([&] { return server().FrameNotices(camera->UniqueID, from) >= start + 10; },
                          AfterTimer(10 * RTSPSocket::PeriodFor(5))));
    EXPECT_GE(clock.elapsed(), 1600);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Streaming"));
    // The first frame-rate window closes two seconds after the first picture's tick.
    EXPECT_TRUE(WaitUntil([&] { return camera->FrameRate >= 4; }, AfterTimer(2000))) << camera->FrameRate;
    EXPECT_LE(camera->FrameRate, 5);
    // A small picture is decoded on the movie's own thread alone: further threads would only wake on
    // every frame.
    EXPECT_EQ(threadsNamed("RTSP movie"), 1);
    ASSERT_EQ(camera->getPreRollImages(0).size(), 4u);
    EXPECT_EQ(camera->getPreRollImages(0).front().size(), QSize(320, 240));

    // One picture per tick, however many ask; the server's snapshot is a JPEG of it, made once.
    const QImage picture = camera->GetImage(0);
    ASSERT_EQ(picture.size(), QSize(320, 240));
    EXPECT_EQ(camera->GetImage(0).cacheKey(), picture.cacheKey());
    const QByteArray jpeg = camera->GetImageData(0);
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8"));
    camera->GetImage(0);
    EXPECT_EQ(camera->GetImageData(0), jpeg);
    cJPEGCodec codec;
    EXPECT_EQ(codec.Decode(jpeg).size(), QSize(320, 240));

    // The export holds the last tick's picture: header and pixels.
    camera->SetEnabled(false);
    ServerView view(cSharedFrameExport::NameFor(camera->UniqueID));
    ASSERT_NE(view.fd, -1);
    EXPECT_EQ(view.data[0], 1);
    EXPECT_EQ(view.u32(3), 320u);
    EXPECT_EQ(view.u32(7), 240u);
    EXPECT_EQ(view.u32(31), 320u * 240u * 3u);
    // Pixel for pixel what FFmpeg's own program makes of the stream's bars (they stand still; the coding
    // leaves a little noise; the pattern's lower part has moving snow), and the bars are there: bright at
    // the left, blue at the right.
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        return;
    const QByteArray reference = referencePicture(rtsp.Url(QString::fromLatin1(GetParam())), 320, 240);
    ASSERT_FALSE(reference.isEmpty());
    EXPECT_LT(meanDifference(view.data + 35, reinterpret_cast<const unsigned char*>(reference.constData()),
                             size_t(320 * 150 * 3)),
              3.0);
    const unsigned char* white = view.data + 35 + (80 * 320 + 22) * 3;
    const unsigned char* blue = view.data + 35 + (80 * 320 + 297) * 3;
    EXPECT_GT(white[0], 180);
    EXPECT_GT(white[1], 180);
    EXPECT_GT(white[2], 180);
    EXPECT_LT(blue[0], 60);
    EXPECT_LT(blue[1], 60);
    EXPECT_GT(blue[2], 180);
}

INSTANTIATE_TEST_SUITE_P(H264AndJPEG, RTSPStreamTest, ::testing::Values("/h264", "/mjpeg"));

class RTSPRecoveryTest : public RTSPStreamTest
{
protected:
    // A test server's options for RTSP over TLS with a certificate of the camera's own, made in a folder of
    // the test's; tls stays empty if none could be made.
    RTSPTestServer::Options overTLS()
    {
        RTSPTestServer::Options options;
        if (folder_.isValid())
            options.tls = SelfMadeCertificate(folder_);
        return options;
    }

private:
    QTemporaryDir folder_;
};

TEST_F(RTSPRecoveryTest, ALostStreamIsOpenedAgainFiveSecondsLater)
{
    RTSPTestServer rtsp;
    ASSERT_TRUE(rtsp.Start());
    const CXMLRef r = rtspRecord(rtsp.Url(QStringLiteral("/h264")));
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == QStringLiteral("Streaming"); }, 20000));
    const std::shared_ptr<cRTSPMovie> lost = camera->MyMovie;
    const int made = camera->MoviesMade;

    rtsp.Stop();
    ASSERT_TRUE(WaitUntil([&] { return lost->LoadState() == cRTSPMovie::kLoadStateError; }, 20000));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == QStringLiteral("quicktime reports load error."); }));
    ASSERT_TRUE(rtsp.Start(rtsp.Port())); // the camera comes back on the same address
    ASSERT_TRUE(WaitUntil([&] { return camera->MoviesMade > made; }, AfterTimer(int(camera->RetryPeriod.count()))));
    EXPECT_NE(camera->MyMovie, lost);
    EXPECT_GE(clock.elapsed(), 4500);
    EXPECT_EQ(camera->OpenErrorBox, nullptr); // a lost stream is no open error
    FrameCounter frames(camera.get());
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == QStringLiteral("Streaming") && frames.count() >= 2; },
                          20000));
    EXPECT_EQ(camera->GetImage(0).size(), QSize(320, 240));
}

// Switched off, a streaming camera ends its session at once and counts no frame; switched on, the same movie
// plays a session of its own; deleted, its session ends.
TEST_F(RTSPRecoveryTest, SwitchingOffAndOnAndDeletingAStreamingCamera)
{
    RTSPTestServer rtsp;
    ASSERT_TRUE(rtsp.Start());
    const CXMLRef r = rtspRecord(rtsp.Url(QStringLiteral("/h264")));
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    FrameCounter frames(camera.get());
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }, 20000));
    const std::shared_ptr<cRTSPMovie> movie = camera->MyMovie;
    auto* player = static_cast<cGstMovie*>(movie.get());

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        camera->SetEnabled(false);
        EXPECT_FALSE(player->Playing());
        EXPECT_EQ(camera->GetStatus(), QStringLiteral("Disconnected"));
        ASSERT_TRUE(cGstMovie::WaitForWorkers(std::chrono::milliseconds(kLoadedMachineMarginMs)));
        const int counted = frames.count();
        RunEventsFor(3 * RTSPSocket::PeriodFor(5));
        EXPECT_EQ(frames.count(), counted);

        camera->SetEnabled(true);
        EXPECT_EQ(camera->MyMovie, movie);
        EXPECT_TRUE(player->Playing());
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= counted + 2; }, 20000));
        EXPECT_EQ(camera->GetStatus(), QStringLiteral("Streaming"));
    }
    camera->Delete();
    EXPECT_FALSE(player->Playing());
    EXPECT_TRUE(cGstMovie::WaitForWorkers(std::chrono::milliseconds(kLoadedMachineMarginMs)));
}

// A camera deleted just as its server goes away ends its session at once, each time: the stream's end may be
// on its way to a sink the teardown has paused already. Over TLS the connection breaks rather than ends, and
// the session ends at the same moment as the stream.
TEST_F(RTSPRecoveryTest, ACameraDeletedAsItsServerGoesAwayEndsItsSession)
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        GTEST_SKIP() << "openssl is not installed";
    const RTSPTestServer::Options options = overTLS();
    ASSERT_FALSE(options.tls.isEmpty());
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto rtsp = std::make_unique<RTSPTestServer>(options);
        ASSERT_TRUE(rtsp->Start());
        QString url = rtsp->Url(QStringLiteral("/h264"));
        url.replace(0, int(strlen("rtsp")), QStringLiteral("rtsps"));
        const CXMLRef r = rtspRecord(url, QStringLiteral("Porch %1").arg(round));
        r->SetDoubleValue(QStringLiteral("FPS"), 5);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const auto camera = loadRTSP(r);
        FrameCounter frames(camera.get());
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 2; }, 20000));
        rtsp.reset();
        camera->Delete();
        ASSERT_TRUE(cGstMovie::WaitForWorkers(std::chrono::milliseconds(kLoadedMachineMarginMs)));
    }
}

// A camera that serves RTSP over TLS with its own certificate, and asks for credentials, is streamed from an
// "rtsps" URL in any letter case; the credentials stay out of the log.
TEST_F(RTSPRecoveryTest, AnRTSPSCameraWithItsOwnCertificateIsStreamed)
{
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
        GTEST_SKIP() << "openssl is not installed";
    RTSPTestServer::Options options = overTLS();
    ASSERT_FALSE(options.tls.isEmpty());
    options.user = QStringLiteral("bob");
    options.password = QStringLiteral("Zq7secret");
    RTSPTestServer rtsp(options);
    ASSERT_TRUE(rtsp.Start());
    Fixtures::LogCapture log;
    QString url = rtsp.Url(QStringLiteral("/h264"), QStringLiteral("bob:Zq7secret"));
    url.replace(0, int(strlen("rtsp")), QStringLiteral("RTSPS"));
    const CXMLRef r = rtspRecord(url);
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    FrameCounter frames(camera.get());
    ASSERT_TRUE(WaitUntil([&] { return camera->GetImage(0).size() == QSize(320, 240) && frames.count() >= 2; }, 20000))
        << camera->GetStatus().toStdString() << " " << log.Lines().join(QLatin1Char('\n')).toStdString();
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("Zq7"))) << line.toStdString();
}

// A picture that grows past the largest a camera sends (here a small limit, against JPEGs of some ten
// kilobytes) ends the session with words of its own rather than being gathered on; within the limit the same
// stream plays.
TEST_F(RTSPRecoveryTest, APictureLargerThanAnyCameraSendsEndsTheSession)
{
    RTSPTestServer rtsp;
    ASSERT_TRUE(rtsp.Start());
    const QString url = rtsp.Url(QStringLiteral("/mjpeg"));
    for (const size_t largest : {size_t(2000), cGstMovie::kLargestPicture}) {
        SCOPED_TRACE(largest);
        cGstMovie movie(url, cGstMovie::kOpenTimeout, largest);
        int failures = 0;
        QObject::connect(&movie, &cRTSPMovie::Failed, &movie, [&](bool opening) {
            EXPECT_FALSE(opening);
            ++failures;
        });
        movie.autoplay();
        if (largest == cGstMovie::kLargestPicture) {
            ASSERT_TRUE(WaitUntil([&] { return movie.HasFrame(); }, 20000));
            EXPECT_EQ(failures, 0);
            continue;
        }
        ASSERT_TRUE(WaitUntil([&] { return failures == 1; }, 20000));
        EXPECT_FALSE(movie.HasFrame());
        EXPECT_EQ(movie.ErrorDescription(), url + QStringLiteral(": a picture of more than 2000 bytes, not taken"));
    }
}

TEST_F(RTSPRecoveryTest, ASavedPathIsStreamedAtOnce)
{
    RTSPTestServer first;
    RTSPTestServer::Options small;
    small.width = 160;
    small.height = 120;
    RTSPTestServer second(small);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    const CXMLRef r = rtspRecord(first.Url(QStringLiteral("/h264")));
    r->SetDoubleValue(QStringLiteral("FPS"), 5);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r);
    camera->ShowSetupWindow();
    ASSERT_TRUE(WaitUntil([&] { return camera->GetImage(0).size() == QSize(320, 240); }, 20000));
    const std::shared_ptr<cRTSPMovie> old = camera->MyMovie;

    {
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, camera->MySetupWindow);
        sheet.PathField->setText(second.Url(QStringLiteral("/mjpeg")));
        sheet.SaveButton->click();
    }
    EXPECT_FALSE(static_cast<cGstMovie*>(old.get())->Playing());
    EXPECT_NE(camera->MyMovie, old);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Connecting"));
    FrameCounter frames(camera.get());
    ASSERT_TRUE(WaitUntil([&] { return camera->GetImage(0).size() == QSize(160, 120); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == QStringLiteral("Streaming") && frames.count() >= 2; },
                          5000));
    EXPECT_EQ(camera->GetImage(0).size(), QSize(160, 120));
}

TEST_F(RTSPRecoveryTest, CredentialsInTheURLStayOutOfLogsStatusesAndMessages)
{
    RTSPTestServer::Options options;
    options.user = QStringLiteral("bob");
    options.password = QStringLiteral("Zq7secret");
    RTSPTestServer rtsp(options);
    ASSERT_TRUE(rtsp.Start());
    Fixtures::LogCapture log;

    QStringList statuses;
    const auto watch = [&](const std::shared_ptr<RTSPSocket>& camera) {
        camera->ShowSetupWindow();
        QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, camera.get(),
                         [&statuses, c = camera.get()] { statuses << c->GetStatus(); });
    };
    const CXMLRef good = rtspRecord(rtsp.Url(QStringLiteral("/mjpeg"), QStringLiteral("bob:Zq7secret")));
    good->SetDoubleValue(QStringLiteral("FPS"), 5);
    good->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto allowed = loadRTSP(good);
    watch(allowed);
    const CXMLRef bad = rtspRecord(rtsp.Url(QStringLiteral("/mjpeg"), QStringLiteral("bob:Zq7wrong")), QStringLiteral("Gate"));
    bad->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto refused = loadRTSP(bad, false, std::chrono::milliseconds(300));
    watch(refused);

    ASSERT_TRUE(WaitUntil([&] { return allowed->GetImage(0).size() == QSize(320, 240); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return refused->OpenErrorBox != nullptr; }, 20000));
    const QString message = refused->OpenErrorBox->text();
    EXPECT_TRUE(message.contains(QStringLiteral("the camera refused the user name or password"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("\"Gate\""))) << message.toStdString();
    EXPECT_TRUE(message.contains(rtsp.Url(QStringLiteral("/mjpeg")) + QStringLiteral(": "))) << message.toStdString();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The refusal reaches the program's log.
    ASSERT_TRUE(WaitUntil([&] { return log.Lines().filter(QStringLiteral("Gate: ")).filter(QStringLiteral("refused the user name")).size() > 0; },
                          5000)) << log.Lines().join(QLatin1Char('\n')).toStdString();
    RunEventsFor(800); // a few more refused attempts

    QStringList shown = log.Lines() + statuses;
    shown << message << allowed->MySetupWindow->StatusText->text() << refused->MySetupWindow->StatusText->text()
          << allowed->MySetupWindow->windowTitle();
    for (const QString& text : shown) {
        EXPECT_FALSE(text.contains(QStringLiteral("Zq7"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("bob:"))) << text.toStdString();
    }
}

// A password of any shape a user types connects, typed as it is or percent-encoded, under Basic and Digest:
// the client is given it apart from the URL. No piece of it shows anywhere.
TEST_F(RTSPRecoveryTest, APasswordOfAnyShapeConnects)
{
    const struct
    {
        QString password;
        bool digest;
        bool typedAsItIs; // a "%" that starts an escape can only be typed as "%25"
    } rows[] = {
        {QStringLiteral("pa/ss?w@rd#1"), false, true},
        {QStringLiteral("pa/ss?w@rd#1"), true, true},
        {QStringLiteral("pa'ss \"w`<>rd"), false, true},
        {QStringLiteral("pa'ss \"w`<>rd"), true, true},
        {QStringLiteral("pässwörd€:x"), false, true},
        {QStringLiteral("p%2Fss;w=rd&x"), false, false},
        {QStringLiteral("p%2Fss;w=rd&x"), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.password.toStdString() + (row.digest ? " (Digest)" : " (Basic)"));
        RTSPTestServer::Options options;
        options.user = QStringLiteral("bob");
        options.password = row.password;
        options.digest = row.digest;
        RTSPTestServer rtsp(options);
        ASSERT_TRUE(rtsp.Start());
        Fixtures::LogCapture log;
        QStringList typed{QString::fromLatin1(QUrl::toPercentEncoding(row.password))};
        if (row.typedAsItIs)
            typed << row.password;
        std::vector<std::shared_ptr<RTSPSocket>> cameras;
        for (const QString& password : typed) {
            // Put together whole: an escape such as "%2F" would be taken for a place of QString::arg.
            const QString url = QStringLiteral("rtsp://bob:") + password + QStringLiteral("@127.0.0.1:")
                                + QString::number(rtsp.Port()) + QStringLiteral("/h264");
            const CXMLRef r = rtspRecord(url, QStringLiteral("Cam %1").arg(cameras.size()));
            r->SetDoubleValue(QStringLiteral("FPS"), 5);
            r->SetBooleanValue(QStringLiteral("Enabled"), true);
            cameras.push_back(loadRTSP(r));
        }
        for (const auto& camera : cameras)
            EXPECT_TRUE(WaitUntil([&] { return camera->GetImage(0).size() == QSize(320, 240); }, 20000))
                << camera->GetStatus().toStdString() << "\n" << log.Lines().join(QLatin1Char('\n')).toStdString();
        QStringList shown = log.Lines() + server().LogLines;
        for (const auto& camera : cameras) {
            shown << camera->GetStatus();
            camera->Delete();
        }
        for (const QString& text : shown)
            for (const QString& password : typed)
                for (qsizetype i = 0; i + 4 <= password.size(); ++i)
                    EXPECT_FALSE(text.contains(password.mid(i, 4))) << text.toStdString();
    }
}

// Streams at the rates a camera sends, against a camera ticking five times a second.
class RTSPTickTest : public RTSPStreamTest
{
protected:
    void TearDown() override
    {
        RTSPStreamTest::TearDown();
        rtsp.reset();
        for (const QString& name : exports_)
            shm_unlink(("/" + name.toUtf8()).constData());
    }

    // A plain camera at "FPS" 5 on a 640 x 480 stream of `rate` pictures a second, subscribed, once a picture
    // has been taken from its movie and gone down the road; null (a failure added) when none came. Its movie
    // never gives a silent stream up, so a stopped server is told by the camera alone.
    std::shared_ptr<RTSPSocket> playingCamera(double rate, int pictures = 0, int waitMs = 30000)
    {
        RTSPTestServer::Options options;
        options.width = 640;
        options.height = 480;
        options.fps = rate;
        options.pictures = pictures;
        return playingCamera(options, waitMs);
    }
    std::shared_ptr<RTSPSocket> playingCamera(const RTSPTestServer::Options& options, int waitMs = 30000,
                                              const QString& mount = QStringLiteral("/h264"))
    {
        rtsp = std::make_unique<RTSPTestServer>(options);
        if (!rtsp->Start()) {
            ADD_FAILURE() << "the RTSP server did not start";
            return nullptr;
        }
        const CXMLRef r = rtspRecord(rtsp->Url(mount));
        r->SetDoubleValue(QStringLiteral("FPS"), 5);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        const auto camera = loadRTSP(r);
        exports_.push_back(cSharedFrameExport::NameFor(camera->UniqueID));
        cTargetCommand subscribe;
        subscribe.TargetClassID = camera->UniqueID;
        Globals::subscribeToStream(subscribe);
        from_ = server().Packets.size();
        if (!WaitUntil([&] { return camera->MyQTExporter && !camera->FrameInFlight(); }, waitMs)) {
            ADD_FAILURE() << "no picture came";
            return nullptr;
        }
        return camera;
    }
    // The camera's frame notices since it subscribed.
    int notices(const RTSPSocket& camera) { return server().FrameNotices(camera.UniqueID, from_); }

    std::unique_ptr<RTSPTestServer> rtsp;

private:
    std::vector<QString> exports_;
    size_t from_ = 0;
};

// Every tick is one frame while the stream is healthy, however slowly it sends: each reaches the export and
// the server is told of it, and a stream of a picture every two seconds is never taken for one that sends none.
TEST_F(RTSPTickTest, EveryTickOfAHealthyStreamIsOneFrameWhateverItsRate)
{
    ASSERT_TRUE(link().ConnectWithSession());
    for (const double rate : {10.0, 5.0, 1.0, 0.5}) {
        SCOPED_TRACE(rate);
        Fixtures::LogCapture log;
        const auto camera = playingCamera(rate);
        ASSERT_TRUE(camera);

        // The frame timer's ticks, each of which shows its status: 20 ticks, four seconds, two gaps of the slowest
        // stream.
        int ticks = 0;
        QObject context;
        const int notices0 = notices(*camera);
        FrameCounter frames(camera.get());
        QStringList statuses;
        QObject::connect(camera.get(), &cCameraDriver::StatusShown, &context, [&](const QString& text) {
            ++ticks;
            statuses << text;
        });
        ASSERT_TRUE(WaitUntil([&] { return ticks >= 20; }, AfterTimer(20 * RTSPSocket::PeriodFor(5))));
        const int counted = ticks;
        ASSERT_TRUE(WaitUntil([&] { return !camera->FrameInFlight(); }));
        EXPECT_EQ(frames.count(), counted);
        EXPECT_TRUE(WaitUntil([&] { return notices(*camera) - notices0 >= counted; }))
            << notices(*camera) - notices0 << " notices for " << counted << " ticks";
        statuses.removeAll(QStringLiteral("Streaming"));
        EXPECT_TRUE(statuses.isEmpty()) << statuses.join(QLatin1Char('|')).toStdString();
        EXPECT_TRUE(log.Lines().filter(QStringLiteral("no new picture")).isEmpty());
        camera->Delete();
    }
}

// A stream's pictures are shown from its first on, whatever its rate: a stream that carries three pictures and
// then none, its connection open, has them shown long before the movie would give it up.
TEST_F(RTSPTickTest, AStreamsFirstPicturesAreShownAsTheyCome)
{
    ASSERT_TRUE(link().ConnectWithSession());
    for (const double rate : {10.0, 5.0, 1.0, 0.5}) {
        SCOPED_TRACE(rate);
        // The server starts sending two of its periods after the PLAY; then come the three.
        const int period = int(1000 / rate);
        const auto camera = playingCamera(rate, 3, AfterTimer(5 * period));
        ASSERT_TRUE(camera);
        EXPECT_TRUE(WaitUntil([&] { return notices(*camera) >= 1; }));
        camera->Delete();
    }
}

// Each picture reaches the export at the first tick after its last packet came, whatever the stream's rate and codec:
// never with the picture after it. A stream with B-frames still has its pictures exported in order.
TEST_F(RTSPTickTest, EachPictureIsExportedAtTheFirstTickAfterItCame)
{
    ASSERT_TRUE(link().ConnectWithSession());
    struct Row
    {
        const char* mount;
        double rate;
        int pictures; // measured after the first one shown
        int bframes;
    };
    const Row rows[] = {{"/h264", 10, 20, 0}, {"/h264", 2, 6, 0}, {"/h264", 1, 4, 0},  {"/h264", 0.5, 3, 0},
                        {"/h264", 0.2, 2, 0}, {"/h265", 2, 6, 0}, {"/h265", 0.5, 2, 0}, {"/h264", 5, 15, 2}};
    // A tick, the picture's decoding and a loaded machine's delays: short of the slow streams' periods.
    const auto kBound = std::chrono::milliseconds(RTSPSocket::PeriodFor(5) + 400);
    for (const Row& row : rows) {
        SCOPED_TRACE(QStringLiteral("%1 at %2/s, %3 B-frames").arg(row.mount).arg(row.rate).arg(row.bframes).toStdString());
        RTSPTestServer::Options options;
        options.width = 640;
        options.height = 480;
        options.fps = row.rate;
        options.marked = true;
        options.bframes = row.bframes;
        const auto camera = playingCamera(options, 30000, QString::fromLatin1(row.mount));
        ASSERT_TRUE(camera);
        const ServerView view(cSharedFrameExport::NameFor(camera->UniqueID));
        ASSERT_NE(view.fd, -1);
        const unsigned char* middle = view.data + 35 + 240 * 640 * 3;
        std::map<int, std::chrono::steady_clock::time_point> shown;
        std::vector<int> order;
        QObject context;
        QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, &context, [&] {
            const int number = RTSPTestServer::MarkOf(middle, 640);
            if (shown.emplace(number, std::chrono::steady_clock::now()).second)
                order.push_back(number);
        });
        ASSERT_TRUE(WaitUntil([&] { return !order.empty(); }, AfterTimer(int(2000 / row.rate))));
        const int first = order.front();
        ASSERT_TRUE(WaitUntil([&] { return order.back() >= first + row.pictures; },
                              AfterTimer(int((row.pictures + 1) * 1000 / row.rate))));
        // From when the picture's last packet left the server: the server's own encoding, on a loaded machine,
        // takes up to seconds of its own.
        const auto sent = rtsp->Out();
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
        for (const int number : order) {
            if (number == first || row.bframes > 0)
                continue; // the first may have come before the count began; B-frames wait for their reference
            ASSERT_TRUE(sent.count(number)) << number;
            const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(shown[number] - sent.at(number));
            std::printf("%s %.1f/s picture %d: %lld ms\n", row.mount, row.rate, number, static_cast<long long>(lag.count()));
            EXPECT_LE(lag, kBound) << "picture " << number;
        }
        camera->Delete();
    }
}

// Every codec a camera sends plays, over TCP or, where the server takes only that, UDP, with an audio track beside
// it that is never even set up; a size change in the middle of the stream reaches the export and the pictures
// with the next ticks.
TEST_F(RTSPTickTest, EveryCodecPlaysWithoutItsSoundAndFollowsASizeChange)
{
    ASSERT_TRUE(link().ConnectWithSession());
    struct Row
    {
        const char* mount;
        bool udpOnly;
    };
    for (const Row row : {Row{"/h264", false}, Row{"/h265", false}, Row{"/mjpeg", false}, Row{"/h264", true}}) {
        const char* mount = row.mount;
        SCOPED_TRACE(mount);
        SCOPED_TRACE(row.udpOnly ? "UDP" : "TCP");
        RTSPTestServer::Options options;
        options.width = 320;
        options.height = 240;
        options.fps = 10;
        options.audio = true;
        options.udpOnly = row.udpOnly;
        options.resizeAfter = 3;
        const auto camera = playingCamera(options, 30000, QString::fromLatin1(mount));
        ASSERT_TRUE(camera);
        ASSERT_EQ(camera->GetImage(0).size(), QSize(320, 240));
        const QStringList setups = rtsp->Setups();
        ASSERT_EQ(setups.size(), 1) << setups.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(setups[0].endsWith(QStringLiteral("/stream=0"))) << setups[0].toStdString();

        ASSERT_TRUE(WaitUntil([&] { return camera->GetImage(0).size() == QSize(160, 120); }, AfterTimer(5000)));
        const int noticed = notices(*camera);
        FrameCounter frames(camera.get());
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 3 && notices(*camera) >= noticed + 3; },
                              AfterTimer(3 * RTSPSocket::PeriodFor(5))));
        ASSERT_TRUE(WaitUntil([&] { return !camera->FrameInFlight(); }));
        ServerView view(cSharedFrameExport::NameFor(camera->UniqueID));
        ASSERT_NE(view.fd, -1);
        EXPECT_EQ(view.u32(3), 160u);
        EXPECT_EQ(view.u32(7), 120u);
        EXPECT_EQ(camera->GetStatus(), QStringLiteral("Streaming"));
        camera->Delete();
    }
}

// The decoder's threads follow the picture's size, which the stream's first packets tell: one for a picture a
// core decodes with time to spare, one more for each further 1920 x 1088 picture's worth of pixels.
TEST_F(RTSPTickTest, TheDecoderHasAThreadForEachFullHDPicturesWorthOfPixels)
{
    ASSERT_TRUE(link().ConnectWithSession());
    ASSERT_TRUE(cGstMovie::WaitForWorkers(std::chrono::milliseconds(kLoadedMachineMarginMs)));
    struct Row
    {
        int width, height, threads;
    };
    for (const Row row : {Row{640, 480, 1}, Row{1920, 1088, 1}, Row{1920, 1200, 2}}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(row.width).arg(row.height).toStdString());
        RTSPTestServer::Options options;
        options.width = row.width;
        options.height = row.height;
        options.fps = 2;
        const auto camera = playingCamera(options);
        ASSERT_TRUE(camera);
        // The first picture tells the size; the decoder takes its threads with the next key picture (one a
        // second here), and keeps them.
        const int wanted = std::min(row.threads, QThread::idealThreadCount());
        WaitUntil([&] { return threadsNamed("RTSP movie") == wanted; }, AfterTimer(1500));
        RunEventsFor(1200);
        EXPECT_EQ(threadsNamed("RTSP movie"), wanted);
        camera->Delete();
        ASSERT_TRUE(cGstMovie::WaitForWorkers(std::chrono::milliseconds(kLoadedMachineMarginMs)));
    }
}

// A server that stops (SIGSTOP) leaves the movie open with its last picture: once no new picture has come for
// the threshold the ticks stop counting (no frame, export, notice or rate), and the status and one log line say
// so for the whole stop, however long it lasts; counting resumes with the
// next picture the server sends.
TEST_F(RTSPTickTest, AStoppedServersLastPictureIsNotCountedAsNewFrames)
{
    ASSERT_TRUE(link().ConnectWithSession());
    Fixtures::LogCapture log;
    const auto camera = playingCamera(5);
    ASSERT_TRUE(camera);
    ASSERT_TRUE(WaitUntil([&] { return camera->FrameRate > 0; }, AfterTimer(2000)));
    const auto linesWith = [&](const QString& text) { return log.Lines().filter(text).size(); };
    const QString noPicture = QStringLiteral("Porch: no new picture for 5 s");
    const QString again = QStringLiteral("Porch: streaming again");
    // Notices the program has sent so far, all of them at the server: a snapshot asked now is answered after
    // them.
    const auto noticesSent = [&] {
        const size_t from = server().Packets.size();
        server().Send(FakeTessavaneServer::Command("Sysm", "ASnp", camera->UniqueID, 1));
        const bool answered = WaitUntil([&] {
            for (const cTargetCommand& c : server().Commands(from))
                if (c.TargetClassType == "Queu")
                    return true;
            return false;
        });
        EXPECT_TRUE(answered);
        return notices(*camera);
    };

    rtsp->Pause();
    QElapsedTimer stopped;
    stopped.start();
    const int period = camera->FPSTimer->Period();
    const int noPictureMs = int(camera->NoPictureAfter().count());
    ASSERT_EQ(noPictureMs, int(RTSPSocket::kNoPictureAfter.count()));
    FrameCounter frames(camera.get());
    QStringList statuses;
    QObject context;
    QObject::connect(camera.get(), &cCameraDriver::StatusShown, &context, [&](const QString& text) { statuses << text; });
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == cConnectionNotice::NoPictureStatus(); },
                          AfterTimer(noPictureMs + period)));
    // Not before the threshold: the last picture came at most a stream period before the stop.
    EXPECT_GE(stopped.elapsed(), noPictureMs - 2 * period);
    ASSERT_TRUE(WaitUntil([&] { return !camera->FrameInFlight(); }));
    EXPECT_EQ(camera->FrameRate, 0);
    const int noticed = noticesSent();
    const int counted = frames.count();
    statuses.clear();

    // Long past the threshold it is the same outage.
    RunEventsFor(13000 - int(stopped.elapsed()));
    EXPECT_EQ(frames.count(), counted);
    EXPECT_EQ(noticesSent(), noticed);
    EXPECT_EQ(camera->FrameRate, 0);
    EXPECT_FALSE(statuses.isEmpty());
    statuses.removeAll(cConnectionNotice::NoPictureStatus());
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(camera->GetStatus(), cConnectionNotice::NoPictureStatus());
    EXPECT_EQ(linesWith(noPicture), 1);
    EXPECT_EQ(linesWith(again), 0);

    rtsp->Resume();
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == QStringLiteral("Streaming") && frames.count() >= counted + 2; },
                          AfterTimer(int(camera->RetryPeriod.count()) + 2 * period)));
    EXPECT_GT(notices(*camera), noticed);
    EXPECT_EQ(linesWith(noPicture), 1);
    EXPECT_EQ(linesWith(again), 1);
    // A second outage is told again.
    rtsp->Pause();
    ASSERT_TRUE(WaitUntil([&] { return camera->GetStatus() == cConnectionNotice::NoPictureStatus(); },
                          AfterTimer(noPictureMs + period)));
    EXPECT_EQ(linesWith(noPicture), 2);
    rtsp->Resume();
}

// A healthy slow stream is no stall: the threshold follows the stream's pace, from its first picture on.
TEST_F(RTSPTickTest, ASlowStreamIsNeverTakenForAStoppedOne)
{
    ASSERT_TRUE(link().ConnectWithSession());
    Fixtures::LogCapture log;
    constexpr double kRate = 1.0 / 7; // a picture every 7 s
    const auto camera = playingCamera(kRate);
    ASSERT_TRUE(camera);
    FrameCounter frames(camera.get());
    QStringList statuses;
    QObject context;
    QObject::connect(camera.get(), &cCameraDriver::StatusShown, &context, [&](const QString& text) { statuses << text; });
    RunEventsFor(3 * 7000 - 500);
    EXPECT_TRUE(log.Lines().filter(QStringLiteral("no new picture")).isEmpty()) << log.Lines().join('|').toStdString();
    statuses.removeAll(QStringLiteral("Streaming"));
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join(QLatin1Char('|')).toStdString();
    EXPECT_GT(frames.count(), 0);
}
