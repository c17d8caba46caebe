// Adjusted cameras against their peers: every picture of every driver kind is adjusted once, from the
// camera's own frame, whoever watches it; an unwatched adjusted camera's first window picture, first export
// and first movie frame are adjusted ones; a frame a helper's restart catches is never a plain picture; a
// plain picture is never decoded on the event loop; and the server's snapshot replies keep the order of its
// asks.
#include "HostileJPEG.h"
#include "RTSPHarness.h"

#include "app/Globals.h"
#include "drivers/common/FrameClock.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "fixtures/CodecCalls.h"
#include "fixtures/FakeHNC210Camera.h"
#include "fixtures/FakeHttpCamera.h"
#include "fixtures/FakeIP9100.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PacedCamera.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ServerView.h"
#include "liveview/HelperShare.h"
#include "liveview/MonitorWindow.h"
#include "liveview/PictureBlocks.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "liveview/cPrismelShell.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "recording/cCaptureQueueIndex.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <iostream>

#include <sys/mman.h>

namespace {

constexpr int kBand = 18; // the "small" caption band, drawn above the picture

// A 160 x 120 frame: black, with a 40 x 40 white block whose top left corner is at `at`.
QImage blockFrame(QPoint at)
{
    QImage frame(160, 120, QImage::Format_RGB888);
    frame.fill(Qt::black);
    for (int y = at.y(); y < at.y() + 40; ++y)
        for (int x = at.x(); x < at.x() + 40; ++x)
            frame.setPixelColor(x, y, Qt::white);
    return frame;
}

// A camera's own frame: the white block at its top left.
QImage markedFrame()
{
    return blockFrame({0, 0});
}

// The camera's frame after its picture changed: the white block at its bottom right instead.
QImage otherFrame()
{
    return blockFrame({120, 80});
}

bool bright(QRgb c)
{
    return qRed(c) > 180 && qGreen(c) > 180 && qBlue(c) > 180;
}

// Which of the two frames an adjusted picture (turned under one band) shows: 0 markedFrame, 1 otherFrame,
// -1 neither (a plain picture, or none).
int adjustedFrameShown(const QImage& picture)
{
    constexpr int w = 160, h = 120, band = 18;
    if (picture.size() != QSize(w, h + band))
        return -1;
    const auto turned = [&](int x, int y) { return picture.pixel(w - 1 - x, band + h - 1 - y); };
    const bool first = bright(turned(20, 20)), second = bright(turned(140, 100));
    return first == second ? -1 : (first ? 0 : 1);
}

// The frame turned over once, under one caption band: the white spot of the camera's frame (mark) lies at
// the turned place, the dark one (dark) likewise.
void expectAdjustedOnce(const QImage& picture, QSize frame, QPoint mark, QPoint dark)
{
    ASSERT_EQ(picture.size(), QSize(frame.width(), frame.height() + kBand));
    const auto turned = [&](QPoint p) { return QPoint(frame.width() - 1 - p.x(), kBand + frame.height() - 1 - p.y()); };
    EXPECT_TRUE(bright(picture.pixel(turned(mark)))) << "turned once";
    EXPECT_FALSE(bright(picture.pixel(turned(dark)))) << "turned once";
}

// The export as the server reads it, as a picture.
QImage exported(double stream)
{
    const ServerView view(cSharedFrameExport::NameFor(stream));
    if (!view.data || view.u32(31) != view.u32(3) * view.u32(7) * 3)
        return {};
    return QImage(view.data + cSharedFrameExport::kHeaderSize, int(view.u32(3)), int(view.u32(7)), int(view.u32(3)) * 3,
                  QImage::Format_RGB888)
        .copy();
}

struct UnlinkExport
{
    double id;
    ~UnlinkExport() { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); }
};

// Every frame of a completed movie, decoded by ffmpeg, at the movie's size.
std::vector<QImage> movieFrames(const QString& ffmpeg, cCaptureMovie& movie, QSize size)
{
    QProcess decode;
    decode.start(ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", QString::fromStdString(movie.FinalFile().string()),
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (!decode.waitForFinished(20000))
        return {};
    const QByteArray rgb = decode.readAllStandardOutput();
    const qsizetype each = qsizetype(size.width()) * size.height() * 3;
    std::vector<QImage> frames;
    for (qsizetype at = 0; at + each <= rgb.size(); at += each)
        frames.push_back(QImage(reinterpret_cast<const uchar*>(rgb.constData() + at), size.width(), size.height(),
                                size.width() * 3, QImage::Format_RGB888)
                             .copy());
    return frames;
}

// The server's clip of ten seconds on the camera; its movie.
std::shared_ptr<cCaptureMovie> startClip(FakeTessavaneServer& server, double stream)
{
    cTargetCommand clip = FakeTessavaneServer::Command("Vide", "VRcd", stream);
    clip.keyedData = CXML::Create();
    clip.keyedData->SetIntegervalue(QStringLiteral("Valu"), 10);
    server.Send(clip);
    if (!WaitUntil([&] { return !MovieCapture::ActiveCaptures.empty(); }))
        return {};
    return MovieCapture::GetMovieByName(MovieCapture::ActiveCaptures.back()->MovieName);
}

// The next frame sent to the helper while it lives is caught by a helper's restart, which makes nothing for
// it: the helper is stopped, and restarted once a request holds its section (from the event loop, which the
// test's waits run). A helper it never restarted is let go on again; the test fails then unless told that the
// frame may not go to the helper at all.
class RestartCatchesNextFrame
{
public:
    explicit RestartCatchesNextFrame(bool frameGoesToHelper = true) : expected_(frameGoesToHelper)
    {
        if (!Globals::PrismelShell || !Globals::PrismelShell->WaitForRunning(10000)) {
            ADD_FAILURE() << "no helper to stop";
            return;
        }
        pid_ = pid_t(Globals::PrismelShell->ProcessID());
        ::kill(pid_, SIGSTOP);
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] {
            if (PictureManipulation::CICriticalSection->tryLock()) {
                PictureManipulation::CICriticalSection->unlock();
                return;
            }
            poll_.stop();
            caught_ = true;
            PictureManipulation::restartHelper(); // the stopped helper is ended
        });
        poll_.start(1);
    }
    ~RestartCatchesNextFrame()
    {
        if (pid_ != 0 && !caught_) {
            ::kill(pid_, SIGCONT);
            if (expected_)
                ADD_FAILURE() << "no frame went to the helper";
        }
    }
    RestartCatchesNextFrame(const RestartCatchesNextFrame&) = delete;
    RestartCatchesNextFrame& operator=(const RestartCatchesNextFrame&) = delete;

private:
    const bool expected_;
    pid_t pid_ = 0;
    bool caught_ = false;
    QTimer poll_;
};

// The caption and the turn on, for the stream of the given index.
void adjust(const CXMLRef& r, int index = 0)
{
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetBooleanValue(QStringLiteral("VFlip") + QString::number(index), true);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
}

CXMLRef cameraRecord(const char* type, const QString& name = QStringLiteral("Porch"))
{
    CXMLRef r = CXML::Create(QStringLiteral("Camera"));
    r->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(type));
    r->SetStringValue(QStringLiteral("Name"), name);
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    Globals::CamXML->InsertContainer(r);
    return r;
}

} // namespace

class AdjustedPicturesTest : public RTSPTest
{
protected:
    void TearDown() override
    {
        for (const auto& weak : others_)
            if (const auto camera = weak.lock(); camera && !camera->IsDeleted())
                camera->Delete();
        RTSPTest::TearDown();
    }

    template <typename Driver>
    std::shared_ptr<Driver> loadOther(const CXMLRef& r)
    {
        auto camera = std::make_shared<Driver>();
        camera->LoadFromXML(r);
        others_.push_back(camera);
        return camera;
    }

    // An adjusted (turned, captioned) MJPEG camera connected to its fake and exported to the server, its
    // window open when asked.
    struct ExportedCamera
    {
        FakeMJPEGCamera peer;
        std::shared_ptr<MJPEGSocket> driver;
        std::unique_ptr<FrameCounter> frames;
        std::unique_ptr<UnlinkExport> unlink;
    };
    void exportCamera(ExportedCamera& c, const QString& name, bool window, cDriverPeriods periods = {.retry = 200})
    {
        const CXMLRef r = record(c.peer.Port(), name);
        adjust(r);
        c.driver = load(r, MJPEGSocket::kNoPictureMs, periods);
        c.frames = std::make_unique<FrameCounter>(c.driver.get());
        c.unlink = std::make_unique<UnlinkExport>(UnlinkExport{c.driver->UniqueID});
        ASSERT_TRUE(WaitUntil([&] { return c.peer.Requests.size() == 1; }));
        if (window) {
            c.driver->ShowMonitorWindow(0, false);
            ASSERT_TRUE(c.driver->MyMonitorWindow);
        }
        server().Send(FakeTessavaneServer::Command("Vide", "SVid", c.driver->UniqueID));
    }

    // The server's snapshot of the stream, asked as `sender`: its reply once it has come.
    std::optional<cTargetCommand> snapshot(double stream, double sender)
    {
        const size_t from = server().Packets.size();
        server().Send(FakeTessavaneServer::Command("Sysm", "ASnp", stream, sender));
        std::optional<cTargetCommand> reply;
        WaitUntil(
            [&] {
                for (const cTargetCommand& c : server().Commands(from))
                    if (c.TargetClassType == "Queu")
                        reply = c;
                return reply.has_value();
            },
            AfterTimer(Fixtures::HelperReplyTimeoutMs()));
        return reply;
    }

    // An adjusted IP9100 device on its fake, input 0 turned and captioned; jpeg is marked as input 0's.
    std::shared_ptr<IP9100Socket> adjustedIP9100(FakeIP9100& fake, QByteArray& jpeg)
    {
        EXPECT_TRUE(uchar(jpeg[2]) == 0xFF && uchar(jpeg[3]) == 0xE0) << "a JFIF header carries the input";
        jpeg[14] = 0;
        const CXMLRef r = cameraRecord("IP9100", QStringLiteral("Gate"));
        r->SetIntegervalue(QStringLiteral("Port"), fake.StreamPort());
        adjust(r, 0);
        auto device = std::make_shared<IP9100Socket>();
        device->Control().Port = fake.ControlPort();
        device->LoadFromXML(r);
        others_.push_back(device);
        return device;
    }

    std::vector<std::weak_ptr<cCameraDriver>> others_;
};

class WatchedAdjustedCameraTest : public AdjustedPicturesTest, public ::testing::WithParamInterface<const char*>
{
};

// Caption and "Flip Vertically" on, the server subscribed (on this machine, reading the export): at every
// frame the export is the camera's frame turned once under one band, its size steady.
TEST_P(WatchedAdjustedCameraTest, EveryExportIsTheCamerasOwnFrameAdjustedOnce)
{
    const QString kind = QString::fromLatin1(GetParam());
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    QSize frame(160, 120);
    QPoint mark(20, 20), dark(140, 100);

    FakeMJPEGCamera mjpeg;
    FakeHttpCamera http;
    FakeHNC210Camera hnc;
    FakeIP9100 ip9100;
    RTSPTestServer::Options options;
    options.pattern = QStringLiteral("smpte100"); // still vertical bars: white at the left, black at the right
    RTSPTestServer rtsp(options);
    std::shared_ptr<cCameraDriver> camera;
    std::function<void()> send; // the peers that push frames; the others are polled
    int subscribed = 2; // notices once subscribed: the reply, then the export of the frame taken before
    if (kind == QLatin1String("MJPEG")) {
        const CXMLRef r = record(mjpeg.Port());
        adjust(r);
        camera = load(r);
        ASSERT_TRUE(WaitUntil([&] { return mjpeg.Requests.size() == 1; }));
        // Each frame is taken as soon as it is whole.
        mjpeg.SendFrame(jpeg);
        send = [&] { mjpeg.SendFrame(jpeg); };
    } else if (kind == QLatin1String("JPEGRefresh")) {
        http.Body = jpeg;
        http.ContentType = "image/jpeg";
        ASSERT_TRUE(http.Listen());
        const CXMLRef r = cameraRecord("JPEGRefresh");
        r->SetStringValue(QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(http.Port()));
        r->SetDoubleValue(QStringLiteral("FPS"), 4);
        adjust(r);
        camera = loadOther<JPEGRefreshSocket>(r);
    } else if (kind == QLatin1String("HNC210")) {
        hnc.SetReplies({FakeHNC210Camera::Reply(jpeg)});
        const CXMLRef r = cameraRecord("HNC210");
        r->SetIntegervalue(QStringLiteral("Port"), hnc.Port());
        // Paced: unpaced, the next frame is always on its way into the export, its header reading no frame
        // while its pixels go in, when a notice is read.
        r->SetDoubleValue(QStringLiteral("FPS"), 4);
        adjust(r);
        camera = loadOther<HNC210Socket>(r);
    } else if (kind == QLatin1String("IP9100")) {
        std::shared_ptr<IP9100Socket> device;
        ASSERT_NO_FATAL_FAILURE(device = adjustedIP9100(ip9100, jpeg));
        camera = device;
        ASSERT_TRUE(WaitUntil([&] { return ip9100.Requests.size() == 1; }));
        // A part ends where the next begins, and a connection's first part is never a frame.
        ip9100.Send(FakeIP9100::PicturePart(jpeg) + FakeIP9100::PicturePart(jpeg));
        subscribed = 1; // the second part ends only where the first tick's begins: no frame yet
        send = [&] { ip9100.Send(FakeIP9100::PicturePart(jpeg)); };
    } else {
        if (!RTSPTestServer::Available())
            GTEST_SKIP() << "GStreamer's RTSP server is not installed";
        ASSERT_TRUE(rtsp.Start());
        const CXMLRef r = rtspRecord(rtsp.Url(QStringLiteral("/mjpeg")));
        r->SetDoubleValue(QStringLiteral("FPS"), 4);
        adjust(r);
        camera = loadRTSP(r);
        frame = QSize(320, 240);
        mark = QPoint(20, 120);
        dark = QPoint(300, 120);
    }
    const double stream = camera->UniqueID;
    const UnlinkExport unlink{stream};
    server().Send(FakeTessavaneServer::Command("Vide", "SVid", stream));
    // The reply, then the export of the frame taken (or on its way) when the server subscribed: from then on
    // a tick's notice is its own frame's, and no other frame is on its way into the export when it is read.
    ASSERT_TRUE(WaitUntil([&] { return server().FrameNotices(stream) >= subscribed; }));

    for (int tick = 0; tick < 5; ++tick) {
        SCOPED_TRACE(tick);
        const int before = server().FrameNotices(stream);
        if (send)
            send();
        ASSERT_TRUE(WaitUntil([&] { return server().FrameNotices(stream) > before; }, 20000));
        expectAdjustedOnce(exported(stream), frame, mark, dark);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryDriverKind, WatchedAdjustedCameraTest,
                         ::testing::Values("MJPEG", "JPEGRefresh", "HNC210", "IP9100", "RTSP"));

// An adjusted camera nobody watches: the first picture of a monitor window opened on it, its first export
// when the server subscribes and the first frame of a recording started on it are all adjusted ones.
TEST_F(AdjustedPicturesTest, AnUnwatchedCamerasFirstWindowPictureExportAndMovieFrameAreAdjusted)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    const QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    const QSize frame(160, 120);
    const QPoint mark(20, 20), dark(140, 100);
    FakeMJPEGCamera peer;
    const CXMLRef r = record(peer.Port());
    adjust(r);
    const auto camera = load(r);
    const UnlinkExport unlink{camera->UniqueID};
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests.size() == 1; }));
    peer.SendFrame(jpeg); // taken as soon as it is whole
    FrameCounter frames(camera.get());
    const auto unwatchedFrame = [&] {
        const int before = frames.count();
        peer.SendFrame(jpeg);
        return WaitUntil([&] { return frames.count() > before; });
    };

    {
        SCOPED_TRACE("the monitor window");
        ASSERT_TRUE(unwatchedFrame());
        camera->ShowMonitorWindow(0, false);
        ASSERT_TRUE(camera->MyMonitorWindow);
        ASSERT_TRUE(WaitUntil([&] { return !camera->MyMonitorWindow->CurrentImage.isNull(); }));
        expectAdjustedOnce(camera->MyMonitorWindow->CurrentImage, frame, mark, dark);
        camera->MyMonitorWindow->close();
        ASSERT_TRUE(WaitUntil([&] { return !camera->MyMonitorWindow; }));
    }
    {
        SCOPED_TRACE("the export");
        ASSERT_TRUE(unwatchedFrame());
        server().Send(FakeTessavaneServer::Command("Vide", "SVid", camera->UniqueID));
        // The adjusted picture, at once when a fresh one stands in, else once the helper has made it; noticed.
        ASSERT_TRUE(WaitUntil([&] {
            return server().FrameNotices(camera->UniqueID) >= 1 && adjustedFrameShown(exported(camera->UniqueID)) == 0;
        }));
        expectAdjustedOnce(exported(camera->UniqueID), frame, mark, dark);
        server().Send(FakeTessavaneServer::Command("Vide", "UVid", camera->UniqueID));
        ASSERT_TRUE(WaitUntil([&] { return !Globals::gStreamSubscribers.count(camera->UniqueID); }));
    }
    {
        SCOPED_TRACE("the movie");
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        if (ffmpeg.isEmpty())
            GTEST_SKIP() << "ffmpeg not installed";
        ASSERT_TRUE(unwatchedFrame());
        // The server's clip of ten seconds: the clip starts with the current picture.
        cTargetCommand clip = FakeTessavaneServer::Command("Vide", "VRcd", camera->UniqueID);
        clip.keyedData = CXML::Create();
        clip.keyedData->SetIntegervalue(QStringLiteral("Valu"), 10);
        server().Send(clip);
        ASSERT_TRUE(WaitUntil([&] { return !MovieCapture::ActiveCaptures.empty(); }));
        const auto movie = MovieCapture::GetMovieByName(MovieCapture::ActiveCaptures.back()->MovieName);
        ASSERT_TRUE(movie);
        ASSERT_TRUE(WaitUntil([&] { return movie->FrameCount == 1; }));
        movie->Close(true);
        MovieCapture::CompleteAllMovies();
        ASSERT_TRUE(movie->IsComplete());
        QProcess decode;
        decode.start(ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", QString::fromStdString(movie->FinalFile().string()),
                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
        ASSERT_TRUE(decode.waitForFinished(20000));
        const QByteArray rgb = decode.readAllStandardOutput();
        const QSize adjusted(frame.width(), frame.height() + kBand);
        ASSERT_EQ(rgb.size(), qsizetype(adjusted.width()) * adjusted.height() * 3) << "the movie's first frame, captioned";
        const QImage first(reinterpret_cast<const uchar*>(rgb.constData()), adjusted.width(), adjusted.height(),
                           adjusted.width() * 3, QImage::Format_RGB888);
        expectAdjustedOnce(first.copy(), frame, mark, dark);
    }
}

// Two snapshot asks in one write, an unwatched adjusted RTSP camera's first and a plain MJPEG camera's
// second: the replies come in the order of the asks, each with its camera's picture.
TEST_F(AdjustedPicturesTest, SnapshotRepliesKeepTheOrderOfTheAsksAndEachCarriesAPicture)
{
    if (!RTSPTestServer::Available())
        GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    RTSPTestServer rtsp;
    ASSERT_TRUE(rtsp.Start());
    FakeMJPEGCamera peer;
    const CXMLRef plainRecord = record(peer.Port(), QStringLiteral("Gate"));
    plainRecord->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto plain = load(plainRecord);
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests.size() == 1; }));
    FrameCounter frames(plain.get());
    peer.SendFrame(FakeMJPEGCamera::MakeJPEG(64, 48, 1)); // whole: taken without the next delimiter
    ASSERT_TRUE(WaitUntil([&] { return frames.count() == 1; }));

    const CXMLRef r = rtspRecord(rtsp.Url(QStringLiteral("/h264")));
    adjust(r);
    const auto adjusted = loadRTSP(r);
    // Before its first frame a stream's reply is empty.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return adjusted->MyMovie && adjusted->MyMovie->HasFrame()
                   && adjusted->MyMovie->LoadState() == cRTSPMovie::kLoadStateComplete;
        },
        20000));

    cJPEGCodec codec;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const size_t from = server().Packets.size();
        const double first = 100 + 2 * round, second = first + 1;
        server().SendRaw(FakeTessavaneServer::Command("Sysm", "ASnp", adjusted->UniqueID, first).MakeRawCommandString()
                         + FakeTessavaneServer::Command("Sysm", "ASnp", plain->UniqueID, second).MakeRawCommandString());
        ASSERT_TRUE(WaitUntil(
            [&] {
                int replies = 0;
                for (const cTargetCommand& c : server().Commands(from))
                    replies += c.TargetClassType == "Queu";
                return replies == 2;
            },
            AfterTimer(Fixtures::HelperReplyTimeoutMs())));
        std::vector<cTargetCommand> replies;
        for (const cTargetCommand& c : server().Commands(from))
            if (c.TargetClassType == "Queu")
                replies.push_back(c);
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].TargetClassID, first);
        EXPECT_EQ(replies[1].TargetClassID, second);
        EXPECT_EQ(codec.Decode(replies[0].TheData.value_or(QByteArray())).size(), QSize(320, 240 + kBand));
        EXPECT_EQ(codec.Decode(replies[1].TheData.value_or(QByteArray())).size(), QSize(64, 48));
    }
}

// An adjusted camera that only a server on another machine looks at, beside a plain one: every snapshot and
// subscription reply asked while the camera's next frame is still on its way (its very first one included,
// and after a frame it sent was refused) carries the camera's picture adjusted; never the frame as the camera
// sent it, and never nothing.
TEST_F(AdjustedPicturesTest, EveryReplyToARemoteServerCarriesTheAdjustedPictureWhileTheNextFrameIsOnItsWay)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    TessavaneTargetModule::TessavaneIsLocalConnection = false; // the harness's teardown sets it back
    Globals::ServerAddressIsLocal = [](const QString&) { return false; };
    const auto restore = qScopeGuard([] { Globals::ServerAddressIsLocal = nullptr; });
    // Not connected: each frame is handed over as the stream client hands it, and the server's asks are
    // dispatched while it is on its way.
    const CXMLRef r = record(1);
    adjust(r);
    r->SetBooleanValue(QStringLiteral("Enabled"), false);
    const auto camera = load(r);
    const auto plain = load(record(1, QStringLiteral("Gate")));
    const double stream = camera->UniqueID;
    const UnlinkExport unlink{stream};
    const auto part = [](const QByteArray& jpeg) { return "-myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n"; };
    const QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    // Subscribed before its first frame (nothing to give yet): each frame is adjusted on its way.
    TessavaneSupport::HandleIncomingCommand(FakeTessavaneServer::Command("Vide", "SVid", stream));
    cJPEGCodec codec;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const size_t from = server().Packets.size();
        const double sender = 100 + round;
        plain->ProcessImageData(part(FakeMJPEGCamera::MakeJPEG(64, 48, round)));
        camera->ProcessImageData(part(jpeg));
        if (round == 3)
            camera->ProcessImageData(part(HostileJPEG::CMYK()));
        ASSERT_TRUE(camera->FrameInFlight());
        TessavaneSupport::HandleIncomingCommand(FakeTessavaneServer::Command("Sysm", "ASnp", stream, sender));
        TessavaneSupport::HandleIncomingCommand(FakeTessavaneServer::Command("Vide", "SVid", stream));
        std::optional<QByteArray> snap, subscribed;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const cTargetCommand& c : server().Commands(from)) {
                    if (c.TargetClassType == "Queu" && c.TargetClassID == sender)
                        snap = c.TheData.value_or(QByteArray());
                    // Frame notices carry nothing; the subscription's reply the picture.
                    if (c.Command == "SFrm" && c.TargetClassID == stream && !c.TheData.value_or(QByteArray()).isEmpty())
                        subscribed = c.TheData;
                }
                return snap && subscribed;
            },
            AfterTimer(Fixtures::HelperReplyTimeoutMs())))
            << "snapshot reply " << bool(snap) << ", subscription reply " << bool(subscribed);
        EXPECT_EQ(adjustedFrameShown(codec.Decode(*snap).convertToFormat(QImage::Format_ARGB32)), 0)
            << "the snapshot reply is not the adjusted picture";
        EXPECT_EQ(adjustedFrameShown(codec.Decode(*subscribed).convertToFormat(QImage::Format_ARGB32)), 0)
            << "the subscription reply is not the adjusted picture";
        ASSERT_TRUE(WaitForRoad(*camera));
        ASSERT_TRUE(WaitForRoad(*plain));
    }
}

// The server asks while an adjusted camera's first frame is still on its way and takes the helper longer than
// the reply time-out (a hung helper's first 4K frame); never is the answer nothing. At the reply time-out a
// server on another machine gets, for the snapshot and the subscription, what an ask caught by a hung helper
// gets, here the time-out picture (nothing adjusted is kept yet); a server on this machine, which reads adjusted
// pictures from the export, gets the camera's bytes as they came for the snapshot, and its subscription's reply
// carries none. Both kinds of asks that wait for a frame's road: the driver core's, and an IP9100 input's.
TEST_F(AdjustedPicturesTest, AnAskWhileTheFirstFrameOutlastsTheReplyTimeOutIsNeverAnsweredEmpty)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    Globals::ServerAddressIsLocal = [](const QString&) { return TessavaneTargetModule::TessavaneIsLocalConnection; };
    const auto restore = qScopeGuard([] { Globals::ServerAddressIsLocal = nullptr; });
    // A hung helper holds a first 4K frame for its first-large-frame allowance, far past the reply time-out.
    const Fixtures::FirstLargeFrame large;
    ASSERT_GT(large.allowanceMs, Fixtures::HelperReplyTimeoutMs() + kLoadedMachineMarginMs);
    const auto requestRuns = [] {
        if (!PictureManipulation::CICriticalSection->tryLock())
            return true;
        PictureManipulation::CICriticalSection->unlock();
        return false;
    };
    cJPEGCodec codec;
    for (const bool local : {false, true})
    for (const bool ip9100 : {false, true}) {
        SCOPED_TRACE(ip9100 ? "an IP9100 input" : "an MJPEG camera");
        SCOPED_TRACE(local ? "a server on this machine" : "a server on another machine");
        TessavaneTargetModule::TessavaneIsLocalConnection = local; // the harness's teardown sets it back
        const QTemporaryDir scripts;
        const qint64 hung = Fixtures::HangTheHelper(scripts); // a new helper: the frame is its first
        ASSERT_NE(hung, 0);
        FakeIP9100 fake;
        std::shared_ptr<cCameraDriver> camera;
        QByteArray jpeg = large.jpeg;
        if (ip9100) {
            ASSERT_NO_FATAL_FAILURE(camera = adjustedIP9100(fake, jpeg));
            ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
        } else {
            const CXMLRef r = record(1, QStringLiteral("Gate"));
            adjust(r);
            r->SetBooleanValue(QStringLiteral("Enabled"), false); // its frame is handed over by the test
            camera = load(r);
        }
        const double stream = camera->UniqueID; // the IP9100's first input
        const UnlinkExport unlink{stream};
        int roads = 0;
        QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, camera.get(), [&] { ++roads; });
        if (ip9100)
            QObject::connect(static_cast<IP9100Socket*>(camera.get()), &IP9100Socket::InputFrameProcessed, camera.get(),
                             [&](int input) { roads += input == 0; });
        // Subscribed before the frame (answered at once, with nothing): the frame is adjusted on its way.
        TessavaneSupport::HandleIncomingCommand(FakeTessavaneServer::Command("Vide", "SVid", stream));
        RunEventsFor(100);
        const size_t from = server().Packets.size();
        if (ip9100) // a part ends where the next begins, and a connection's first part is never a frame
            fake.Send(FakeIP9100::PicturePart(jpeg) + FakeIP9100::PicturePart(jpeg) + FakeIP9100::PicturePart(jpeg));
        else
            static_cast<MJPEGSocket*>(camera.get())
                ->ProcessImageData("-myboundary\r\nContent-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n");
        ASSERT_TRUE(WaitUntil(requestRuns)) << "the frame waits on the helper";
        TessavaneSupport::HandleIncomingCommand(FakeTessavaneServer::Command("Sysm", "ASnp", stream, 100));
        TessavaneSupport::HandleIncomingCommand(FakeTessavaneServer::Command("Vide", "SVid", stream));
        std::optional<QByteArray> snap, subscribed;
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const cTargetCommand& c : server().Commands(from)) {
                    if (c.TargetClassType == "Queu" && c.TargetClassID == 100)
                        snap = c.TheData.value_or(QByteArray());
                    if (c.Command == "SFrm" && c.TargetClassID == stream && !subscribed)
                        subscribed = c.TheData.value_or(QByteArray());
                }
                return snap && subscribed;
            },
            AfterTimer(Fixtures::HelperReplyTimeoutMs())))
            << "snapshot reply " << bool(snap) << ", subscription reply " << bool(subscribed);
        EXPECT_EQ(roads, 0) << "the frame's road came before the reply time-out";
        if (local) {
            // The part as it came, up to the line end before the next part's boundary.
            EXPECT_TRUE(snap->startsWith(jpeg) && snap->size() <= jpeg.size() + 2)
                << "snapshot reply of " << snap->size() << " bytes for a frame of " << jpeg.size();
            EXPECT_TRUE(subscribed->isEmpty()) << "subscription reply of " << subscribed->size() << " bytes";
        } else {
            EXPECT_EQ(codec.Decode(*snap).size(), QSize(240, 240)) << "snapshot reply of " << snap->size() << " bytes";
            EXPECT_EQ(codec.Decode(*subscribed).size(), QSize(240, 240))
                << "subscription reply of " << subscribed->size() << " bytes";
        }
        ::kill(pid_t(hung), SIGKILL); // the frame stops waiting
        camera->Delete();
    }
}

// An IP9100 input's frame is timed at its arrival, not when its road runs: a frame whose road waited on a hung
// helper keeps the time it came, so what is kept of it never stands in as younger than it is.
TEST_F(AdjustedPicturesTest, AnIP9100InputsFrameIsTimedAtItsArrivalNotWhenItsRoadRuns)
{
    const Fixtures::HelperSession helper;
    const QTemporaryDir scripts;
    ASSERT_NE(Fixtures::HangTheHelper(scripts), 0);
    FakeIP9100 ip9100;
    QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    std::shared_ptr<IP9100Socket> device;
    ASSERT_NO_FATAL_FAILURE(device = adjustedIP9100(ip9100, jpeg));
    device->ShowMonitorWindow(0, false); // the frame is wanted, so adjusted on its way
    ASSERT_TRUE(device->MonitorWindows[0]);
    ASSERT_TRUE(WaitUntil([&] { return ip9100.Requests.size() == 1; }));
    int roads = 0;
    QObject::connect(device.get(), &IP9100Socket::InputFrameProcessed, device.get(), [&](int input) { roads += input == 0; });
    const QDateTime sent = FrameClock::Now();
    // A part ends where the next begins, and a connection's first part is never a frame.
    ip9100.Send(FakeIP9100::PicturePart(jpeg) + FakeIP9100::PicturePart(jpeg) + FakeIP9100::PicturePart(jpeg));
    ASSERT_TRUE(WaitUntil([&] { return roads >= 1; }, AfterTimer(2 * Fixtures::HelperReplyTimeoutMs())));
    ASSERT_GE(sent.msecsTo(FrameClock::Now()), Fixtures::HelperReplyTimeoutMs() / 2) << "the road did not wait";
    EXPECT_LT(sent.msecsTo(device->StreamTimestamp[0]), Fixtures::HelperReplyTimeoutMs() / 2)
        << "timed when its road ran";
}

// Two flipped, captioned cameras, each watched in its window and exported to the server, one of them recording,
// while a helper's restart catches every other frame of each: no window picture, export or movie frame of
// either camera is ever its plain picture; a frame caught keeps the last adjusted one.
TEST_F(AdjustedPicturesTest, AFrameARestartCatchesIsNeverShownExportedOrRecordedPlain)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        GTEST_SKIP() << "ffmpeg not installed";
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    const QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    const QSize frame(160, 120);
    const QPoint mark(20, 20), dark(140, 100);

    ExportedCamera cameras[2];
    const QString names[] = {QStringLiteral("Porch"), QStringLiteral("Gate")};
    for (int i = 0; i < 2; ++i) {
        ExportedCamera& c = cameras[i];
        ASSERT_NO_FATAL_FAILURE(exportCamera(c, names[i], true));
        ASSERT_TRUE(WaitUntil([&] { return server().FrameNotices(c.driver->UniqueID) >= 1; }));
        c.peer.SendFrame(jpeg); // taken as soon as it is whole
    }
    // Each camera's frames until its window shows an adjusted picture: a frame caught before there is any
    // has nothing to show.
    const auto nextFrame = [&](ExportedCamera& c) {
        const int before = c.frames->count(), notices = server().FrameNotices(c.driver->UniqueID);
        c.peer.SendFrame(jpeg);
        return WaitUntil([&] { return c.frames->count() > before && server().FrameNotices(c.driver->UniqueID) > notices; },
                         20000);
    };
    for (ExportedCamera& c : cameras)
        for (int n = 0; n < 3 && c.driver->MyMonitorWindow->CurrentImage.isNull(); ++n)
            ASSERT_TRUE(nextFrame(c));
    const auto movie = startClip(server(), cameras[0].driver->UniqueID);
    ASSERT_TRUE(movie);

    constexpr int kFrames = 8;
    for (int n = 0; n < kFrames; ++n) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(QStringLiteral("%1, frame %2").arg(names[i]).arg(n).toStdString());
            ExportedCamera& c = cameras[i];
            std::optional<RestartCatchesNextFrame> restart;
            if (n % 2 == 1)
                restart.emplace();
            ASSERT_TRUE(nextFrame(c));
            expectAdjustedOnce(c.driver->MyMonitorWindow->CurrentImage, frame, mark, dark);
            expectAdjustedOnce(exported(c.driver->UniqueID), frame, mark, dark);
        }
    }
    ASSERT_GE(movie->FrameCount, kFrames);
    movie->Close(true);
    MovieCapture::CompleteAllMovies();
    ASSERT_TRUE(movie->IsComplete());
    const std::vector<QImage> recorded = movieFrames(ffmpeg, *movie, QSize(frame.width(), frame.height() + kBand));
    ASSERT_GE(recorded.size(), size_t(kFrames));
    for (size_t n = 0; n < recorded.size(); ++n) {
        SCOPED_TRACE(QStringLiteral("movie frame %1").arg(n).toStdString());
        expectAdjustedOnce(recorded[n], frame, mark, dark);
    }
}

// A watched, recording and exported adjusted camera sending 2 KB JPEGs that claim 7680 x 4320, beside a watched
// plain camera: the helper serves none of them, and their plain picture is decoded neither on the event loop
// nor at the size they claim (nor shown: a JPEG whose data ends short of its size is no picture); the plain
// camera keeps its frames.
TEST_F(AdjustedPicturesTest, APlainPictureIsNeverDecodedOnTheEventLoopNorLargerThanItsJPEGCanHold)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    const QByteArray lie = HostileJPEG::WithClaimedSize(FakeMJPEGCamera::MakeJPEG(64, 48, 1, 50), 7680, 4320);
    ASSERT_FALSE(lie.isEmpty());
    ASSERT_LT(lie.size(), 4096);
    const QByteArray plainFrame = FakeMJPEGCamera::MakeJPEG(640, 480, 2);

    FakeMJPEGCamera liarPeer, plainPeer;
    const CXMLRef liarRecord = record(liarPeer.Port(), QStringLiteral("Porch"));
    adjust(liarRecord);
    const CXMLRef plainRecord = record(plainPeer.Port(), QStringLiteral("Gate"));
    plainRecord->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto liar = load(liarRecord);
    const auto plain = load(plainRecord);
    const UnlinkExport unlink{liar->UniqueID};
    ASSERT_TRUE(WaitUntil([&] { return liarPeer.Requests.size() == 1 && plainPeer.Requests.size() == 1; }));
    liar->ShowMonitorWindow(0, false);
    plain->ShowMonitorWindow(0, false);
    server().Send(FakeTessavaneServer::Command("Vide", "SVid", liar->UniqueID));
    ASSERT_TRUE(WaitUntil([&] { return server().FrameNotices(liar->UniqueID) >= 1; }));
    FrameCounter liarFrames(liar.get()), plainFrames(plain.get());
    liarPeer.SendFrame(FakeMJPEGCamera::MakeJPEG(64, 48, 3)); // a picture first: the clip has one
    ASSERT_TRUE(WaitUntil([&] { return liarFrames.count() == 1; }, 20000));
    ASSERT_TRUE(startClip(server(), liar->UniqueID));

    const int64_t decodesBefore = Fixtures::EventLoopDecodes();
    const uint64_t most = uint64_t(lie.size()) * PictureManipulation::kMostPixelsPerJPEGByte;
    bool tooLarge = false;
    QObject watch;
    QObject::connect(liar.get(), &cCameraDriver::FrameProcessed, &watch, [&] {
        const QImage shown = liar->MyMonitorWindow ? liar->MyMonitorWindow->CurrentImage : QImage();
        tooLarge = tooLarge || uint64_t(shown.width()) * uint64_t(shown.height()) > most;
    });
    // Both cameras at 10 frames a second, as they send them.
    constexpr int kFrames = 20, kPeriodMs = 100;
    plainPeer.SendFrame(plainFrame);
    for (int n = 0; n < kFrames; ++n) {
        plainPeer.SendFrame(plainFrame);
        liarPeer.SendFrame(lie);
        RunEventsFor(kPeriodMs);
    }
    ASSERT_TRUE(WaitUntil([&] { return !liar->FrameInFlight() && !plain->FrameInFlight(); }, 20000));
    EXPECT_EQ(Fixtures::EventLoopDecodes() - decodesBefore, 0) << "decoded on the event loop";
    EXPECT_FALSE(tooLarge) << "decoded larger than its JPEG can hold";
    EXPECT_EQ(liarFrames.count(), 1);
    EXPECT_GE(plainFrames.count() * 4, kFrames * 3) << "the plain camera lost its frames";
}

// The server alone watches an adjusted camera (no window) and asked a snapshot of it once; a helper's restart
// catches every other frame. After the camera's picture changed, no export shows the picture from before:
// a frame caught stands in with the stream's newest adjusted picture, which every frame's road refreshes.
TEST_F(AdjustedPicturesTest, AHeldBackFrameOfACameraOnlyTheServerWatchesStandsInWithItsNewestPicture)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    const QByteArray before = Fixtures::EncodeJPEG(markedFrame()), after = Fixtures::EncodeJPEG(otherFrame());
    ExportedCamera exportedCamera;
    ASSERT_NO_FATAL_FAILURE(exportCamera(exportedCamera, QStringLiteral("Porch"), false));
    FakeMJPEGCamera& peer = exportedCamera.peer;
    const auto& camera = exportedCamera.driver;
    const auto nextFrame = [&](const QByteArray& jpeg) {
        const int count = exportedCamera.frames->count();
        peer.SendFrame(jpeg); // taken as soon as it is whole
        return WaitUntil([&] { return exportedCamera.frames->count() > count && !camera->FrameInFlight(); }, 20000);
    };
    peer.SendFrame(before);
    ASSERT_TRUE(nextFrame(before));
    ASSERT_TRUE(nextFrame(before));
    ASSERT_TRUE(snapshot(camera->UniqueID, 100));

    bool changed = false;
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        std::optional<RestartCatchesNextFrame> restart;
        if (n % 2 == 1)
            restart.emplace();
        ASSERT_TRUE(nextFrame(after));
        const int shown = adjustedFrameShown(exported(camera->UniqueID));
        EXPECT_NE(shown, -1) << "the export holds no adjusted picture";
        if (changed) {
            EXPECT_EQ(shown, 1) << "an export after the change shows the picture from before it";
        }
        changed = changed || shown == 1;
    }
    EXPECT_TRUE(changed);
}

// A helper's restart catches every frame of a streaming adjusted camera that nobody watches; the server, on
// another machine, asks snapshots of it. Each reply carries the camera's picture adjusted: an ask makes its
// own round trip, in its turn on the helper's queue, rather than answering with a frame the helper made
// nothing for.
TEST_F(AdjustedPicturesTest, ASnapshotOfAStreamingCameraNobodyWatchesIsAdjustedThoughRestartsCatchItsFrames)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    TessavaneTargetModule::TessavaneIsLocalConnection = false; // the harness's teardown sets it back
    FakeMJPEGCamera peer;
    const CXMLRef r = record(peer.Port());
    adjust(r);
    const auto camera = load(r);
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests.size() == 1; }));
    FrameCounter frames(camera.get());
    const QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    cJPEGCodec codec;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int n = 0; n < 2; ++n) {
            // A frame of a camera nobody watches is not adjusted on its way; one that is gets nothing.
            const RestartCatchesNextFrame restart(false);
            const int count = frames.count();
            peer.SendFrame(jpeg);
            ASSERT_TRUE(WaitUntil([&] { return frames.count() > count && !camera->FrameInFlight(); }, 20000));
        }
        const std::optional<cTargetCommand> reply = snapshot(camera->UniqueID, 100 + round);
        ASSERT_TRUE(reply);
        const QImage picture = codec.Decode(reply->TheData.value_or(QByteArray()));
        ASSERT_FALSE(picture.isNull()) << "an empty reply";
        EXPECT_EQ(adjustedFrameShown(picture.convertToFormat(QImage::Format_ARGB32)), 0);
    }
}

// Two adjusted cameras, each exported to the server, one recording, while the helper is killed now and then
// (and replaced by the program): no export and no movie frame of either camera is ever its plain picture. A
// frame the helper's replacement catches stands in with the last adjusted picture, as a held-back one does.
TEST_F(AdjustedPicturesTest, AHelperKilledPutsNoPlainFrameIntoAnyCamerasExportOrMovie)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        GTEST_SKIP() << "ffmpeg not installed";
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    const QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    ExportedCamera cameras[2];
    const QString names[] = {QStringLiteral("Porch"), QStringLiteral("Gate")};
    for (int i = 0; i < 2; ++i) {
        ASSERT_NO_FATAL_FAILURE(exportCamera(cameras[i], names[i], false));
        cameras[i].peer.SendFrame(jpeg);
    }
    const auto nextFrame = [&](ExportedCamera& c) {
        const int count = c.frames->count();
        c.peer.SendFrame(jpeg);
        return WaitUntil([&] { return c.frames->count() > count && !c.driver->FrameInFlight(); }, 20000);
    };
    for (ExportedCamera& c : cameras)
        for (int n = 0; n < 3 && adjustedFrameShown(exported(c.driver->UniqueID)) != 0; ++n)
            ASSERT_TRUE(nextFrame(c));
    const auto movie = startClip(server(), cameras[0].driver->UniqueID);
    ASSERT_TRUE(movie);

    for (int kill = 0; kill < 3; ++kill) {
        ASSERT_TRUE(Globals::PrismelShell);
        const qint64 pid = Globals::PrismelShell->ProcessID();
        ASSERT_GT(pid, 0);
        ::kill(pid_t(pid), SIGKILL);
        for (int n = 0; n < 4; ++n) {
            for (int i = 0; i < 2; ++i) {
                SCOPED_TRACE(QStringLiteral("%1, kill %2, frame %3").arg(names[i]).arg(kill).arg(n).toStdString());
                ExportedCamera& c = cameras[i];
                ASSERT_TRUE(nextFrame(c));
                // A request posted while the replacement was still starting may time out: the time-out
                // picture, as for any request the helper does not answer in time. Never the plain picture.
                const QImage picture = exported(c.driver->UniqueID);
                EXPECT_TRUE(adjustedFrameShown(picture) == 0 || picture.size() == QSize(240, 240))
                    << picture.width() << "x" << picture.height();
            }
        }
        // The killed helper's shell reads 0 once its process is reaped: its replacement runs under another.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Globals::PrismelShell && Globals::PrismelShell->ProcessID() > 0
                       && Globals::PrismelShell->ProcessID() != pid;
            },
            20000));
    }
    movie->Close(true);
    MovieCapture::CompleteAllMovies();
    ASSERT_TRUE(movie->IsComplete());
    const std::vector<QImage> recorded = movieFrames(ffmpeg, *movie, QSize(160, 120 + kBand));
    ASSERT_GE(recorded.size(), size_t(4));
    for (size_t n = 0; n < recorded.size(); ++n) {
        SCOPED_TRACE(QStringLiteral("movie frame %1").arg(n).toStdString());
        // The plain frame's white block lies at its top left; the adjusted one's there is dark (turned), the
        // time-out picture's grey.
        EXPECT_FALSE(bright(recorded[n].pixel(20, 30))) << "a plain frame";
    }
}

// A held-back frame whose stream's last adjusted picture is over 2 s older than it is skipped: the window
// keeps its picture, the export its frame, the movie gets no frame and the server no notice; the frame counts
// with the dropped ones in the minute's line, and the stale picture is let go. A kept picture is let go once
// stale even when no frame follows.
TEST_F(AdjustedPicturesTest, AFrameWithNoFreshPictureToStandInIsSkippedAndTheStalePictureLetGo)
{
    const Fixtures::HelperSession helper;
    ASSERT_TRUE(link().ConnectWithSession());
    const QByteArray jpeg = Fixtures::EncodeJPEG(markedFrame());
    ExportedCamera exportedCamera;
    ASSERT_NO_FATAL_FAILURE(exportCamera(exportedCamera, QStringLiteral("Porch"), true, {.retry = 200, .dropReport = 1000}));
    FakeMJPEGCamera& peer = exportedCamera.peer;
    const auto& camera = exportedCamera.driver;
    FrameCounter& frames = *exportedCamera.frames;
    // The next frame through its road, and its notice at the server when it has one.
    const auto nextFrame = [&](bool noticed = true) {
        const int count = frames.count(), before = server().FrameNotices(camera->UniqueID);
        peer.SendFrame(jpeg);
        return WaitUntil(
            [&] {
                return frames.count() > count && !camera->FrameInFlight()
                       && (!noticed || server().FrameNotices(camera->UniqueID) > before);
            },
            20000);
    };
    peer.SendFrame(jpeg);
    for (int n = 0; n < 3 && camera->LastAdjusted.picture.isNull(); ++n)
        ASSERT_TRUE(nextFrame());
    ASSERT_FALSE(camera->LastAdjusted.picture.isNull());
    const auto movie = startClip(server(), camera->UniqueID);
    ASSERT_TRUE(movie);
    ASSERT_TRUE(nextFrame());

    const Fixtures::LogCapture log;
    const qint64 shownKey = camera->MyMonitorWindow->CurrentImage.cacheKey();
    const int64_t movieFrames = movie->FrameCount;
    const double written = ServerView(cSharedFrameExport::NameFor(camera->UniqueID)).f64(11);
    {
        const RestartCatchesNextFrame restart;
        camera->LastAdjusted.arrival = camera->LastAdjusted.arrival.addMSecs(-cCameraDriver::kAdjustedFreshMs - 1);
        ASSERT_TRUE(nextFrame(false));
    }
    EXPECT_EQ(camera->MyMonitorWindow->CurrentImage.cacheKey(), shownKey);
    EXPECT_EQ(movie->FrameCount, movieFrames);
    // The road notices the server only of an export it wrote.
    EXPECT_EQ(ServerView(cSharedFrameExport::NameFor(camera->UniqueID)).f64(11), written) << "the export was written";
    EXPECT_TRUE(camera->LastAdjusted.picture.isNull()) << "the stale picture is still kept";
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const QString& line : log.Lines())
                if (line.contains(QLatin1String("1 frames dropped in the last 1 s")))
                    return true;
            return false;
        },
        AfterTimer(1000)));

    // A frame adjusted again, then none: its picture is let go once stale.
    ASSERT_TRUE(nextFrame());
    ASSERT_FALSE(camera->LastAdjusted.picture.isNull());
    EXPECT_TRUE(WaitUntil([&] { return camera->LastAdjusted.picture.isNull(); },
                          AfterTimer(int(cCameraDriver::kAdjustedFreshMs + cCameraDriver::kAdjustedFreshMs / 4))));
    movie->Close(true);
}

namespace {

const QSize kSmallFrame(160, 120);

} // namespace

// Four 160 x 120 cameras at 10 frames a second with levels and a caption, then beside them a 2560 x 1440 one
// at 5 with scale, exposure, levels, denoise and a caption, whose frames cost the helper many times theirs:
// while the large one streams, the four keep at least three quarters of the frames they had alone, and the
// large one still gets frames of its own.
TEST_F(AdjustedPicturesTest, FourSmallCamerasKeepThreeQuartersOfTheirFramesBesideALargeOne)
{
    // Patient: a time-out would stand for the helper being slow, not shared.
    const Fixtures::HelperSession helper(Fixtures::PatientHelperWaits());
    std::vector<std::unique_ptr<Fixtures::PacedCamera>> small;
    for (int i = 0; i < 4; ++i) {
        auto camera = std::make_unique<Fixtures::PacedCamera>();
        const CXMLRef r = record(camera->peer->Port(), QStringLiteral("Small %1").arg(i));
        r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        r->SetBooleanValue(QStringLiteral("DoLevels0"), true);
        r->SetIntegervalue(QStringLiteral("contrast0"), 120);
        r->SetBooleanValue(QStringLiteral("DoPreroll0"), true); // somebody uses the picture
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        camera->frame = [](int n) { return Fixtures::EncodeJPEG(Fixtures::NumberedFrame(kSmallFrame, n % 256)); };
        camera->which = [](const QImage& picture) { return Fixtures::FrameNumber(picture, kSmallFrame, kBand); };
        camera->driver = load(r);
        camera->Watch();
        small.push_back(std::move(camera));
    }
    Fixtures::PacedCamera large;
    const QSize largeSize(2560, 1440), largeMade(1280, 720 + kBand);
    {
        const CXMLRef r = record(large.peer->Port(), QStringLiteral("Large"));
        r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        for (const char* flag : {"DoScale0", "doExposure0", "DoLevels0", "DoDenoise0", "DoPreroll0", "Enabled"})
            r->SetBooleanValue(QString::fromLatin1(flag), true);
        r->SetIntegervalue(QStringLiteral("scaleValue0"), 50);
        r->SetIntegervalue(QStringLiteral("exposure0"), 105);
        r->SetIntegervalue(QStringLiteral("contrast0"), 120);
        std::vector<QByteArray> frames;
        for (int seed = 0; seed < 4; ++seed)
            frames.push_back(FakeMJPEGCamera::MakeJPEG(largeSize.width(), largeSize.height(), seed));
        large.frame = [frames](int n) { return frames[size_t(n) % frames.size()]; };
        large.which = [largeMade](const QImage& picture) {
            return picture.size() == largeMade ? qint64(picture.cacheKey()) : qint64(-1); // a picture made anew
        };
        large.driver = load(r);
        large.Watch();
    }
    for (auto* camera : {small[0].get(), small[1].get(), small[2].get(), small[3].get(), &large})
        ASSERT_TRUE(WaitUntil([&] { return camera->peer->Requests.size() == 1; }));

    const auto madeBySmall = [&] {
        int made = 0;
        for (const auto& camera : small)
            made += camera->made;
        return made;
    };
    // The large one's own pace, alone: what it makes beside the others is measured against it.
    const auto largeRate = [&](int ms) {
        const int first = large.made;
        large.timer.start(200);
        EXPECT_TRUE(WaitUntil([&] { return large.made > first; }, 30000)) << "the large camera's first frame";
        const int before = large.made;
        QElapsedTimer clock;
        clock.start();
        RunEventsFor(ms);
        const double rate = double(large.made - before) / double(clock.elapsed());
        large.timer.stop();
        EXPECT_TRUE(WaitUntil([&] { return !large.driver->FrameInFlight(); }, 30000)) << "the large camera's last frame";
        return rate;
    };
    const auto runSmall = [&](bool on) {
        for (size_t i = 0; i < small.size(); ++i) {
            if (!on) {
                small[i]->timer.stop();
                continue;
            }
            // Each in a phase of its own.
            QTimer::singleShot(int(25 * i), &small[i]->context, [camera = small[i].get()] { camera->timer.start(100); });
        }
        RunEventsFor(1000);
    };

    // A round measures the large one alone, the small ones alone, then all of them together. A busy machine can
    // take the helper's time from any of them at any moment, so a round it spoiled is made again. Held back by
    // the old rules, the small ones kept about a third, and the large one a twentieth of its own pace.
    QElapsedTimer clock;
    double alone = 0, beside = 0, largeAlone = 0, largeBeside = 0;
    for (int round = 0; round < 5; ++round) {
        runSmall(false);
        largeAlone = largeRate(6000);
        runSmall(true);
        int before = madeBySmall();
        clock.restart();
        RunEventsFor(4000);
        alone = double(madeBySmall() - before) / double(clock.elapsed());

        before = madeBySmall();
        const qint64 start = clock.elapsed();
        largeBeside = largeRate(8000);
        beside = double(madeBySmall() - before) / double(clock.elapsed() - start);
        std::cout << "four small cameras, adjusted frames a second each: " << alone * 1000 / 4 << " alone, "
                  << beside * 1000 / 4 << " beside the large one; the large one " << largeAlone * 1000 << " alone, "
                  << largeBeside * 1000 << " beside them\n";
        if (beside * 4 >= alone * 3 && largeBeside * 2 >= largeAlone)
            break;
    }
    for (auto& camera : small)
        camera->timer.stop();
    EXPECT_GE(beside * 4, alone * 3) << "the small cameras keep three quarters of their frames";
    EXPECT_GE(largeBeside * 2, largeAlone) << "the large camera keeps half of what it makes alone";
}

// Once frames stop, no more of a camera's adjusted pictures stay mapped than its current frame's: no earlier
// frame's picture is kept for a decode that never comes, and the blocks of the others go back once the memory
// kept for frames is given back.
TEST_F(AdjustedPicturesTest, OnceFramesStopOnlyTheCurrentFramesPictureStays)
{
    PictureManipulation::HelperWaits waits;
    waits.wideMemoryKept = std::chrono::milliseconds(300);
    const Fixtures::HelperSession helper(waits);
    FakeMJPEGCamera peer;
    const CXMLRef r = record(peer.Port());
    adjust(r);
    const auto camera = load(r);
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests.size() == 1; }));
    camera->ShowMonitorWindow(0, false);
    FrameCounter frames(camera.get());
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(1280, 720, 2);
    peer.SendFrame(jpeg); // a frame is cut at the boundary that follows it
    for (int n = 1; n <= 4; ++n) {
        peer.SendFrame(jpeg);
        ASSERT_TRUE(WaitUntil([&] { return frames.count() >= n && !camera->FrameInFlight(); }, 20000));
    }
    ASSERT_EQ(camera->GetImage(0).size(), QSize(1280, 720 + kBand));
    // The kept picture is let go once stale, the free blocks once the memory kept for frames goes back.
    EXPECT_TRUE(WaitUntil([&] { return PictureBlocks::MappedCount() <= 1; },
                          AfterTimer(int(cCameraDriver::kAdjustedFreshMs + cCameraDriver::kAdjustedFreshMs / 4) + 300)))
        << PictureBlocks::MappedCount() << " pictures mapped";
    EXPECT_EQ(camera->MyMonitorWindow->CurrentImage.size(), QSize(1280, 720 + kBand)) << "the current one stays";
}
