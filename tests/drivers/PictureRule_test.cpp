// One rule for every frame of every JPEG driver: a frame is a picture only when the decoder shows it, whoever
// looks at it. Each row feeds good pictures and damaged ones in turn (noise under a well-formed header, a
// picture cut at 60% with its end marker after, a small JPEG whose header claims 7680x4320, or over RTSP the
// 2040x2040 that is the most an RTP JPEG header carries) to one driver, plain or flipped, looked at
// by a window, by the server alone, by a recording or by nobody, and checks what a user gets: the window's
// picture, the export (never torn, never sized by a refused frame), one frame notice per good picture, the
// bytes a snapshot or the periodic snapshot file gets, the pre-roll and the frames of the movie. The camera's
// pictures carry no Huffman tables (as motion-JPEG cameras send them), and a camera beside it, whose pictures
// carry tables made for them, shares the decode workers and the helper. The RTSP camera gets the same JPEGs
// from a GStreamer RTSP server through rtpjpegpay and its own depayloader; its ticks show the newest picture,
// so there each tick is a road, and every one of them must show a good picture.
#include "HostileJPEG.h"
#include "RTSPHarness.h"

#include "app/Globals.h"
#include "base/LogLimiter.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "fixtures/FakeHNC210Camera.h"
#include "fixtures/FakeHttpCamera.h"
#include "fixtures/FakeIP9100.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ServerView.h"
#include "liveview/MonitorWindow.h"
#include "recording/cCaptureQueueIndex.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/mman.h>

namespace {

constexpr int kW = 160, kH = 120;

// Black, with a 40 x 40 white block whose top left corner is at `at`.
QImage blockFrame(QPoint at)
{
    QImage frame(kW, kH, QImage::Format_RGB888);
    frame.fill(Qt::black);
    for (int y = at.y(); y < at.y() + 40; ++y)
        for (int x = at.x(); x < at.x() + 40; ++x)
            frame.setPixelColor(x, y, Qt::white);
    return frame;
}

bool bright(QRgb c)
{
    return qRed(c) > 180 && qGreen(c) > 180 && qBlue(c) > 180;
}

bool dark(QRgb c)
{
    return qRed(c) < 70 && qGreen(c) < 70 && qBlue(c) < 70;
}

// The first good picture: a white block in one corner; the second: white blocks in two opposite corners.
// Whatever way an adjustment turns or mirrors them, they stay told apart.
QImage pictureOf(int which)
{
    return which == 0 ? blockFrame({0, 0}) : [] {
        QImage two = blockFrame({0, 0});
        for (int y = 80; y < kH; ++y)
            for (int x = 120; x < kW; ++x)
                two.setPixelColor(x, y, Qt::white);
        return two;
    }();
}

// Which good picture a picture is, as it came or turned or mirrored: 0 or 1 (pictureOf); -1 neither (noise,
// torn, another size, none).
int shown(const QImage& picture)
{
    if (picture.size() != QSize(kW, kH))
        return -1;
    const auto all = [&](QRect area, bool (*test)(QRgb)) {
        for (int y = area.top() + 5; y < area.bottom() - 4; y += 6)
            for (int x = area.left() + 5; x < area.right() - 4; x += 6)
                if (!test(picture.pixel(x, y)))
                    return false;
        return true;
    };
    // Between the corners it is black in every good picture.
    if (!all(QRect(0, 44, kW, 32), dark) || !all(QRect(44, 0, 72, kH), dark))
        return -1;
    const QRect corners[] = {{0, 0, 40, 40}, {120, 0, 40, 40}, {120, 80, 40, 40}, {0, 80, 40, 40}}; // round the edge
    bool lit[4];
    int count = 0;
    for (int i = 0; i < 4; ++i) {
        lit[i] = all(corners[i], bright);
        if (!lit[i] && !all(corners[i], dark))
            return -1;
        count += int(lit[i]);
    }
    if (count == 1)
        return 0;
    return count == 2 && lit[0] == lit[2] ? 1 : -1;
}

// Every pixel of the picture is one of a good picture: what a read of the export may see while a good picture
// is being written over another (the server reads it after the frame's notice, never during a write), but never
// noise or the grey of a picture cut off.
bool pixelsOfGoodPictures(const QImage& picture)
{
    if (picture.size() != QSize(kW, kH))
        return false;
    for (int y = 0; y < kH; y += 2) {
        if (y % 40 < 5 || y % 40 > 34)
            continue; // a block's edge
        for (int x = 0; x < kW; x += 2) {
            if (x % 40 < 5 || x % 40 > 34)
                continue;
            const QRgb c = picture.pixel(x, y);
            const bool corner = (x < 40 || x >= 120) && (y < 40 || y >= 80);
            if (!dark(c) && !(corner && bright(c)))
                return false;
        }
    }
    return true;
}

// The export as the server reads it: its header's size, and its picture when whole.
struct Exported
{
    QSize size;
    QImage picture;
};
Exported exported(double stream)
{
    const ServerView view(cSharedFrameExport::NameFor(stream));
    if (!view.data)
        return {};
    const QByteArray header(reinterpret_cast<const char*>(view.data), cSharedFrameExport::kHeaderSize);
    Exported e{QSize(int(view.u32(3)), int(view.u32(7))), {}};
    if (view.u32(31) == view.u32(3) * view.u32(7) * 3 && !e.size.isEmpty() && e.size.width() <= 7680 && e.size.height() <= 4320)
        e.picture = QImage(view.data + cSharedFrameExport::kHeaderSize, e.size.width(), e.size.height(),
                           e.size.width() * 3, QImage::Format_RGB888)
                        .copy();
    // A write that began while the pixels were copied changed the header (it reads no frame while it runs):
    // what was read is no frame, as a reader that checks the header again would take it.
    if (QByteArray(reinterpret_cast<const char*>(view.data), cSharedFrameExport::kHeaderSize) != header)
        return {};
    return e;
}

// The headers an export shows, read on a thread of its own as fast as it can: the write times of the frames it
// saw described, each once however long it stayed.
class HeaderWatch
{
public:
    explicit HeaderWatch(double stream)
        : thread_([this, name = cSharedFrameExport::NameFor(stream)] {
              std::optional<ServerView> view;
              double last = 0;
              while (!stop_) {
                  if (!view || !view->data || view->data == MAP_FAILED)
                      view.emplace(name); // the export is made with the first frame
                  else if (const double written = view->f64(11); view->u32(3) != 0 && written != last) {
                      last = written;
                      ++writes_;
                  }
                  std::this_thread::yield();
              }
          })
    {
    }
    ~HeaderWatch()
    {
        stop_ = true;
        thread_.join();
    }
    int Writes() const { return writes_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> writes_{0};
    std::thread thread_;
};

struct UnlinkExport
{
    double id;
    ~UnlinkExport() { shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData()); }
};

CXMLRef cameraRecord(const char* type)
{
    CXMLRef r = CXML::Create(QStringLiteral("Camera"));
    r->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(type));
    r->SetStringValue(QStringLiteral("Name"), QStringLiteral("Porch"));
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    Globals::CamXML->InsertContainer(r);
    return r;
}

// A recording also keeps a pre-roll.
enum class Looker { Window, Server, Recording, Nobody };

struct Row
{
    const char* driver;
    bool adjusted;
    Looker looker;
};

std::string rowName(const ::testing::TestParamInfo<Row>& info)
{
    const Row& r = info.param;
    return std::string(r.driver) + (r.adjusted ? "_Flipped_" : "_Plain_")
           + (r.looker == Looker::Window      ? "Window"
              : r.looker == Looker::Server    ? "ServerOnly"
              : r.looker == Looker::Recording ? "Recording"
                                              : "Nobody");
}

// Every frame of a completed movie, decoded by ffmpeg, at the size of the good pictures.
std::vector<QImage> movieFrames(const cCaptureMovie& movie)
{
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-i",
                                            QString::fromStdString(movie.FinalFile().string()), "-f", "rawvideo",
                                            "-pix_fmt", "rgb24", "-"});
    if (!decode.waitForFinished(20000))
        return {};
    const QByteArray rgb = decode.readAllStandardOutput();
    std::vector<QImage> frames;
    for (qsizetype at = 0; at + kW * kH * 3 <= rgb.size(); at += kW * kH * 3)
        frames.push_back(QImage(reinterpret_cast<const uchar*>(rgb.constData() + at), kW, kH, kW * 3,
                                QImage::Format_RGB888)
                             .copy());
    return frames;
}

// An MJPEG camera that tells how many frames it has taken.
struct MJPEGProbe : MJPEGSocket
{
    using MJPEGSocket::MJPEGSocket;
    using cCameraDriver::framesTaken;
};

} // namespace

class PictureRuleTest : public RTSPTest
{
protected:
    void TearDown() override
    {
        if (camera_ && !camera_->IsDeleted())
            camera_->Delete();
        camera_.reset();
        RTSPTest::TearDown();
    }
    // A server whose /jpegfeed puts the JPEGs the test sends into RTP, and a camera record that plays it at 25
    // ticks a second; none when the server does not come up.
    CXMLRef jpegFeed(std::optional<RTSPTestServer>& server)
    {
        RTSPTestServer::Options options;
        options.width = kW;
        options.height = kH;
        server.emplace(options);
        if (!server->Start())
            return nullptr;
        const CXMLRef r = rtspRecord(server->Url(QStringLiteral("/jpegfeed")));
        r->SetDoubleValue(QStringLiteral("FPS"), 25);
        return r;
    }
    std::shared_ptr<cCameraDriver> camera_;
};

class PictureRuleRoadTest : public PictureRuleTest, public ::testing::WithParamInterface<Row>
{
};

TEST_P(PictureRuleRoadTest, OnlyAPictureReachesAnyoneOnAnyRoad)
{
    const Row row = GetParam();
    const QString kind = QString::fromLatin1(row.driver);
    std::optional<Fixtures::HelperSession> helper;
    if (row.adjusted)
        helper.emplace();
    ASSERT_TRUE(link().ConnectWithSession());

    // The camera's pictures carry no Huffman tables.
    QByteArray a = HostileJPEG::WithoutHuffmanTables(Fixtures::EncodeJPEG(pictureOf(0)));
    QByteArray b = HostileJPEG::WithoutHuffmanTables(Fixtures::EncodeJPEG(pictureOf(1)));
    if (kind == QLatin1String("IP9100")) {
        ASSERT_TRUE(uchar(a[2]) == 0xFF && uchar(a[3]) == 0xE0) << "a JFIF header carries the input";
        a[14] = 0;
        b[14] = 0;
    }
    const bool rtsp = kind == QLatin1String("RTSP");
    if (rtsp && !RTSPTestServer::Available())
        GTEST_SKIP() << "GStreamer's RTSP server is not installed";
    // Noise under the header of a detailed picture of the camera's size: the decoder reads it to its last row
    // and says no more than that bytes were left over.
    const auto leftOver = [&](unsigned seed) {
        QByteArray detailed = HostileJPEG::WithoutHuffmanTables(HostileJPEG::Detailed(kW, kH, seed));
        if (kind == QLatin1String("IP9100"))
            detailed[14] = 0;
        return HostileJPEG::WithRandomScan(detailed, seed);
    };
    const std::vector<QByteArray> damaged = {
        HostileJPEG::WithRandomScan(a, 7),
        b.first(b.size() * 6 / 10) + QByteArray("\xFF\xD9", 2), // cut at 60%, its end marker after
        rtsp ? HostileJPEG::WithClaimedSize(a, 2040, 2040) : HostileJPEG::WithClaimedSize(a, 7680, 4320),
        [&] { // whole to its length, noise from 60% of it on: its upper rows decode
            QByteArray lower = b.first(b.size() - 2);
            for (qsizetype i = b.size() * 6 / 10; i < lower.size(); ++i)
                lower[i] = char((0x5A ^ (i * 37)) & 0x7F); // no FF: no marker inside
            return lower + QByteArray("\xFF\xD9", 2);
        }(),
        leftOver(5),
        leftOver(6),
    };
    // Good and damaged in turn, ending on a good one.
    const std::vector<QByteArray> feed = {a, damaged[0], b, damaged[1], a, damaged[2], b,
                                          damaged[3], a, damaged[4], b, damaged[5], b};
    const int goodSent = 7;
    const auto isDamaged = [&](const QByteArray& bytes) {
        return std::find(damaged.begin(), damaged.end(), bytes) != damaged.end();
    };

    FakeMJPEGCamera mjpeg;
    FakeHttpCamera http;
    FakeHNC210Camera hnc;
    FakeIP9100 ip9100;
    std::optional<RTSPTestServer> rtspServer;
    std::function<void(const QByteArray&)> push; // the peers that push frames; the others are polled
    std::function<int()> taken;                  // an MJPEG camera's frames taken
    const auto flip = [&](const CXMLRef& r) {
        if (row.adjusted)
            r->SetBooleanValue(QStringLiteral("VFlip0"), true);
        if (row.looker == Looker::Recording) {
            r->SetBooleanValue(QStringLiteral("DoPreroll0"), true);
            r->SetIntegervalue(QStringLiteral("prerollFrameCount0"), 3);
        }
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
    };
    if (kind == QLatin1String("MJPEG")) {
        const CXMLRef r = record(mjpeg.Port());
        flip(r);
        auto probe = std::make_shared<MJPEGProbe>(MJPEGSocket::kNoPictureMs, cDriverPeriods{.retry = 200});
        probe->LoadFromXML(r);
        taken = [probe] { return int(probe->framesTaken()); };
        camera_ = probe;
        ASSERT_TRUE(WaitUntil([&] { return mjpeg.Requests.size() == 1; }));
        push = [&](const QByteArray& jpeg) { mjpeg.SendFrame(jpeg); };
    } else if (rtsp) {
        const CXMLRef r = jpegFeed(rtspServer);
        ASSERT_TRUE(r);
        flip(r);
        camera_ = loadRTSP(r);
        push = [&](const QByteArray& jpeg) { rtspServer->SendJPEG(jpeg); };
    } else if (kind == QLatin1String("JPEGRefresh")) {
        http.Body = a; // the feed starts once somebody looks, as it would
        http.ContentType = "image/jpeg";
        ASSERT_TRUE(http.Listen());
        const CXMLRef r = cameraRecord("JPEGRefresh");
        r->SetStringValue(QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(http.Port()));
        r->SetDoubleValue(QStringLiteral("FPS"), 10);
        flip(r);
        camera_ = std::make_shared<JPEGRefreshSocket>();
        camera_->LoadFromXML(r);
    } else if (kind == QLatin1String("HNC210")) {
        hnc.SetReplies({FakeHNC210Camera::Reply(a)});
        const CXMLRef r = cameraRecord("HNC210");
        r->SetIntegervalue(QStringLiteral("Port"), hnc.Port());
        r->SetDoubleValue(QStringLiteral("FPS"), 10);
        flip(r);
        camera_ = std::make_shared<HNC210Socket>();
        camera_->LoadFromXML(r);
    } else {
        const CXMLRef r = cameraRecord("IP9100");
        r->SetIntegervalue(QStringLiteral("Port"), ip9100.StreamPort());
        flip(r);
        auto device = std::make_shared<IP9100Socket>();
        device->Control().Port = ip9100.ControlPort();
        camera_ = device;
        device->LoadFromXML(r);
        // A part ends where the next begins: each frame goes with the next one's start, so it is whole at once.
        push = [&](const QByteArray& jpeg) { ip9100.Send(FakeIP9100::PicturePart(jpeg)); };
    }
    cCameraDriver* const camera = camera_.get();
    const auto ip = std::dynamic_pointer_cast<IP9100Socket>(camera_);

    // The camera beside, whose pictures carry Huffman tables made for them, adjusted alike and watched by the
    // server: its frames go to the workers and the helper between the camera's own.
    FakeMJPEGCamera besidePeer;
    const CXMLRef besideRecord = record(besidePeer.Port(), QStringLiteral("Gate"));
    besideRecord->SetBooleanValue(QStringLiteral("VFlip0"), row.adjusted);
    besideRecord->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto beside = load(besideRecord);
    const UnlinkExport unlinkBeside{beside->UniqueID};
    Globals::gStreamSubscribers.insert(beside->UniqueID);
    FrameCounter besideFrames(beside.get());
    ASSERT_TRUE(WaitUntil([&] { return besidePeer.Requests.size() == 1; }));
    int besideSent = 0;
    const auto besideFrame = [&] {
        besidePeer.SendFrame(HostileJPEG::WithOptimisedTables(pictureOf(besideSent++ % 2)));
    };

    // Who looks, before the first frame comes.
    if (row.looker == Looker::Window) {
        camera->ShowMonitorWindow(0, false);
        ASSERT_TRUE(WaitUntil([&] {
            return ip ? !ip->MonitorWindows[0].isNull() : !camera->MyMonitorWindow.isNull();
        }));
    }
    const double id = camera->UniqueID; // an IP9100's input 0
    const UnlinkExport unlink{id};
    if (row.looker == Looker::Server) {
        server().Send(FakeTessavaneServer::Command("Vide", "SVid", id));
        ASSERT_TRUE(WaitUntil([&] { return Globals::gStreamSubscribers.count(id) != 0; }));
        RunEventsFor(100); // what the subscription itself brings
    }
    if (row.looker == Looker::Recording) {
        ASSERT_TRUE(camera->manageAutoRecord(true, 0, QStringLiteral("manual")));
    }

    // The export is never torn by a refused frame nor sized by one: after each frame it holds a good picture,
    // and at any moment it holds pixels of good pictures only.
    const auto exportRight = [&] {
        const Exported e = exported(id);
        return e.size.isEmpty() || (e.size == QSize(kW, kH) && shown(e.picture) >= 0);
    };
    int exportReadsWrong = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const Exported e = exported(id);
        exportReadsWrong += int(!e.size.isEmpty() && (e.size != QSize(kW, kH) || !pixelsOfGoodPictures(e.picture)));
    });
    std::optional<HeaderWatch> headers; // a frame's header is written once, after its pixels
    int noticesWatched = 0;
    if (row.looker == Looker::Server) {
        poll.start(5);
        noticesWatched = server().FrameNotices(id);
        headers.emplace(id);
    }
    int processed = 0, wrong = 0, snapshotsWrong = 0, exportsWrong = 0, windowWrong = 0, prerollWrong = 0;
    std::vector<int> shownInOrder;
    const auto look = [&] {
        // An RTSP camera's ticks before its stream's first picture run their roads without one.
        if (rtsp && shownInOrder.empty() && camera->GetImage(0).isNull())
            return;
        ++processed;
        const QImage picture = camera->GetImage(0);
        const int which = shown(picture);
        shownInOrder.push_back(which);
        if (which < 0 && !(row.adjusted && row.looker == Looker::Nobody && picture.isNull()))
            ++wrong;
        if (row.looker == Looker::Window) {
            const QImage inWindow = ip ? ip->MonitorWindows[0]->CurrentImage : camera->MyMonitorWindow->CurrentImage;
            windowWrong += int(!inWindow.isNull() && shown(inWindow) < 0);
        }
        if (row.looker == Looker::Server) {
            const Exported e = exported(id);
            // Never sized by a refused frame, never torn or noise.
            if (!e.size.isEmpty())
                exportsWrong += int(e.size != QSize(kW, kH) || shown(e.picture) < 0);
        }
        for (const QImage& kept : camera->getPreRollImages(0))
            prerollWrong += int(!kept.isNull() && shown(kept) < 0); // a slot not filled yet is null
        // What the link's snapshot reply and the periodic snapshot file both get.
        cCameraDriver::AskImageDataOf(camera_, id, nullptr, [&, isDamaged](QByteArray jpeg) {
            snapshotsWrong += int(isDamaged(jpeg) || shown(cJPEGCodec().Decode(jpeg)) < 0);
        });
    };
    QObject context;
    if (ip)
        QObject::connect(ip.get(), &IP9100Socket::InputFrameProcessed, &context, [&](int input) {
            if (input == 0)
                look();
        });
    else
        QObject::connect(camera, &cCameraDriver::FrameProcessed, &context, look);

    // Every road so far has its notice at the server: a snapshot asked now is answered after them, and no road
    // ran meanwhile (a road sends its notice before it ends).
    const auto settle = [&] {
        for (int roads = -1; roads != processed;) {
            roads = processed;
            const size_t from = server().Packets.size();
            server().Send(FakeTessavaneServer::Command("Sysm", "ASnp", id, 1));
            ASSERT_TRUE(WaitUntil([&] {
                for (const cTargetCommand& c : server().Commands(from))
                    if (c.TargetClassType == "Queu")
                        return true;
                return false;
            }));
        }
    };
    int noticesBefore = server().FrameNotices(id);
    if (rtsp) {
        QTimer besidePace; // about two frames beside to each of the camera's
        QObject::connect(&besidePace, &QTimer::timeout, besideFrame);
        besidePace.start(40);
        // The stream's pictures reach the camera once it plays: the first good one until a tick shows it.
        QTimer first;
        QObject::connect(&first, &QTimer::timeout, [&] { push(a); });
        first.start(100);
        ASSERT_TRUE(WaitUntil([&] { return !shownInOrder.empty() && shownInOrder.back() == 0; }, 20000));
        first.stop();
        if (row.looker == Looker::Server)
            settle();
        const size_t from = shownInOrder.size();
        const Fixtures::LogCapture log;
        // Paced, so that a tick may see each picture: every one a tick shows must be a good one.
        for (const QByteArray& jpeg : feed) {
            push(jpeg);
            RunEventsFor(150);
        }
        // Units are decoded in the order they came: once the last good picture shows, every damaged one was
        // judged.
        ASSERT_TRUE(WaitUntil([&] { return shownInOrder.size() > from && shownInOrder.back() == 1 && !camera->FrameInFlight(); }));
        RunEventsFor(100);
        EXPECT_NE(std::find(shownInOrder.begin() + std::ptrdiff_t(from), shownInOrder.end(), 1), shownInOrder.end());
        EXPECT_GE(processed, goodSent) << "every tick is a road";
        // Every damaged one reached the camera and was refused: the first told, the others counted.
        cDecodeLane::WritePendingDrops();
        EXPECT_EQ(log.Lines().filter(QStringLiteral("Porch no picture (JPEG, ")).size(), 1)
            << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(log.Lines().filter(QRegularExpression(QStringLiteral("^tlBl: Porch: 5 frames dropped in the last \\d+ s, "
                                                                       "they were not pictures "))).size(), 1)
            << log.Lines().join(QLatin1Char('\n')).toStdString();
    } else if (push) {
        if (ip) {
            ASSERT_TRUE(WaitUntil([&] { return ip9100.Requests.size() == 1; }));
            push(a); // a connection's first part is never a frame
        }
        // Each frame comes to an idle lane: none is replaced unseen. An IP9100 part is whole once the next begins.
        // Once a good picture is in the export, a frame that is no picture leaves it there.
        int good = 0, exportEmptied = 0;
        for (size_t i = 0; i <= feed.size(); ++i) {
            const int besideBefore = besideFrames.count();
            besideFrame();
            ASSERT_TRUE(WaitUntil([&] { return besideFrames.count() > besideBefore && !beside->FrameInFlight(); })) << i;
            if (i < feed.size())
                push(feed[i]);
            else if (ip)
                push(a);
            const size_t whole = ip ? i : std::min(i + 1, feed.size());
            good = int(std::count_if(feed.begin(), feed.begin() + qsizetype(whole), [&](const QByteArray& f) { return !isDamaged(f); }));
            // The frames taken so far: a cut one (or one the marker walk does not find whole) may go as no picture
            // with its part, before any frame work.
            const int takenSoFar = int(std::count_if(feed.begin(), feed.begin() + qsizetype(std::min(i + 1, feed.size())),
                                                     [&](const QByteArray& f) { return f != damaged[1] && f != damaged[3]; }));
            ASSERT_TRUE(WaitUntil([&] {
                return processed >= good && !camera->FrameInFlight() && (!taken || taken() >= takenSoFar);
            })) << i;
            if (row.looker == Looker::Server) {
                exportReadsWrong += int(!exportRight());
                exportEmptied += int(good > 0 && exported(id).size.isEmpty());
            }
        }
        RunEventsFor(50);
        EXPECT_EQ(processed, goodSent) << "one road for each good picture, none for a damaged one";
        EXPECT_EQ(exportEmptied, 0) << "a frame that is no picture emptied the export";
    } else {
        const auto requests = [&] { return kind == QLatin1String("HNC210") ? hnc.RequestCount() : int(http.Requests.size()); };
        // The feed once the camera is answering, its last picture repeated.
        ASSERT_TRUE(WaitUntil([&] { return processed >= 1 && !camera->FrameInFlight(); }));
        std::vector<QByteArray> replies;
        for (const QByteArray& jpeg : feed)
            replies.push_back(FakeHNC210Camera::Reply(jpeg));
        const int from = requests();
        QTimer besidePace; // about two frames beside to each of the camera's
        QObject::connect(&besidePace, &QTimer::timeout, besideFrame);
        besidePace.start(40);
        http.Body = feed.back();
        http.Bodies = QList<QByteArray>(feed.begin(), feed.end());
        hnc.SetReplies(replies);
        if (row.looker == Looker::Server)
            settle();
        processed = 0;
        noticesBefore = server().FrameNotices(id);
        ASSERT_TRUE(WaitUntil([&] { return requests() > from + int(feed.size()) + 1 && !camera->FrameInFlight(); }, 20000));
        EXPECT_GE(processed, goodSent - 1) << "cut-off good pictures aside, every good one has its road";
    }
    EXPECT_EQ(wrong, 0) << "the current frame was a damaged one";
    EXPECT_EQ(windowWrong, 0);
    EXPECT_EQ(exportsWrong, 0);
    EXPECT_EQ(prerollWrong, 0) << "the pre-roll kept a damaged or wrongly decoded frame";
    EXPECT_EQ(exportReadsWrong, 0) << "the export was torn, noise or sized by a refused frame";
    RunEventsFor(100); // the last snapshots' answers
    EXPECT_EQ(snapshotsWrong, 0) << "a snapshot served a damaged frame";
    if (row.looker == Looker::Server) {
        EXPECT_TRUE(WaitUntil([&] { return server().FrameNotices(id) - noticesBefore >= processed; }));
        settle();
        EXPECT_EQ(server().FrameNotices(id) - noticesBefore, processed) << "one notice per good picture";
        // Each frame's header was written once: a reader keyed on its write time sees each frame once. The
        // subscription's own export comes without a notice, and the last frame's notice may be on its way.
        const int writes = headers->Writes(), notices = server().FrameNotices(id) - noticesWatched;
        headers.reset();
        EXPECT_GE(writes, 1);
        EXPECT_LE(writes, notices + 2) << "headers written for " << notices << " frames noticed";
        // An RTSP camera's next tick may be writing the export again, which reads as no frame meanwhile.
        Exported e;
        EXPECT_TRUE(WaitUntil([&] {
            e = exported(id);
            return !e.size.isEmpty();
        }));
        EXPECT_EQ(e.size, QSize(kW, kH));
        EXPECT_EQ(shown(e.picture), 1) << "the last good picture " << e.size.width() << "x" << e.size.height();
    }
    // The camera beside shows its own pictures (a frame of its may be replaced unseen while the helper is busy).
    EXPECT_GT(besideFrames.count(), 0);
    EXPECT_TRUE(WaitUntil([&] { return !beside->FrameInFlight() && shown(exported(beside->UniqueID).picture) >= 0; }))
        << "the camera beside";
    if (row.looker == Looker::Recording) {
        const auto movie = MovieCapture::MovieOfStream(*camera, 0);
        ASSERT_TRUE(movie);
        const int64_t handed = movie->FrameCount;
        camera->manageAutoRecord(false, 0, QString());
        MovieCapture::CompleteAllMovies();
        ASSERT_TRUE(movie->IsComplete());
        const std::vector<QImage> recorded = movieFrames(*movie);
        EXPECT_GE(handed, processed);
        EXPECT_EQ(int64_t(recorded.size()), handed);
        int movieWrong = 0;
        for (const QImage& frame : recorded)
            movieWrong += int(shown(frame) < 0);
        EXPECT_EQ(movieWrong, 0) << "a movie frame was a damaged or wrongly decoded one";
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryRoad, PictureRuleRoadTest,
    ::testing::ValuesIn([] {
        std::vector<Row> rows;
        for (const char* driver : {"MJPEG", "JPEGRefresh", "HNC210", "IP9100", "RTSP"})
            for (const bool adjusted : {false, true})
                for (const Looker looker : {Looker::Window, Looker::Server, Looker::Recording, Looker::Nobody})
                    rows.push_back({driver, adjusted, looker});
        return rows;
    }()),
    rowName);

// JPEGs that are no picture are told alike on every driver and IP9100 input: the first of an outage at once, with
// what came and why (never its bytes), later ones counted in the stream's lost-frames line, written once a window
// at most with their count, never a line each. A refused picture between good ones is an outage of its own, told
// so; an IP9100 input's outage is its own beside a good input's pictures. A camera that sends nothing else shows
// "Camera sends no picture." (an IP9100's inputs share one status: logged only). An RTSP camera's JPEGs come
// through rtpjpegpay, which carries no CMYK picture.
TEST_F(PictureRuleTest, ARefusedPictureIsToldOnceWithWhatCameAndWhy)
{
    // The lost-frames line's window given to a camera fed good pictures between refused ones, when it is made:
    // many times the gaps between its refused pictures. A camera that sends no picture has the program's minute:
    // a polled one pauses after each answer that is no picture, and its outage goes on through the pauses.
    constexpr int kWindow = 2500;
    enum class Feed { Noise, CMYK, EveryThirdDamaged, BadInputBesideGood };
    struct Case
    {
        const char* driver;
        Feed feed;
    };
    std::vector<Case> cases;
    for (const char* driver : {"MJPEG", "JPEGRefresh", "HNC210", "IP9100"})
        for (const Feed feed : {Feed::Noise, Feed::CMYK, Feed::EveryThirdDamaged})
            cases.push_back({driver, feed});
    cases.push_back({"IP9100", Feed::BadInputBesideGood});
    cases.push_back({"RTSP", Feed::Noise});
    cases.push_back({"RTSP", Feed::EveryThirdDamaged});
    if (!RTSPTestServer::Available())
        cases.erase(cases.end() - 2, cases.end());
    const QString damagedWhy = QStringLiteral("a picture of 160x120, damaged or cut off");
    const QString noPicture = QStringLiteral("Camera sends no picture.");
    for (const Case& c : cases) {
        const QString kind = QString::fromLatin1(c.driver);
        const bool ip = kind == QLatin1String("IP9100");
        const char* feedName[] = {"noise", "CMYK", "every third damaged", "a bad input beside a good one"};
        SCOPED_TRACE(testing::Message() << c.driver << ", " << feedName[int(c.feed)]);
        // An IP9100's JFIF header carries the input.
        const auto onInput = [&](QByteArray jpeg, int input) {
            if (ip && uchar(jpeg[2]) == 0xFF && uchar(jpeg[3]) == 0xE0)
                jpeg[14] = char(input);
            return jpeg;
        };
        const QByteArray good = onInput(Fixtures::EncodeJPEG(blockFrame({0, 0})), 0);
        // The frames sent, those of them that are no picture, the stream that gets them and why they are none.
        std::vector<QByteArray> frames;
        int refused = 0;
        QString name = QStringLiteral("Porch"), why = damagedWhy;
        if (c.feed == Feed::Noise || c.feed == Feed::CMYK) {
            const QByteArray jpeg = onInput(c.feed == Feed::Noise ? HostileJPEG::WithRandomScan(good, 3) : HostileJPEG::CMYK(), 0);
            if (c.feed == Feed::CMYK)
                why = QStringLiteral("a picture in CMYK colour, which has no RGB form");
            frames.assign(4, jpeg);
        } else {
            for (int i = 0; i < 30; ++i) {
                const bool bad = c.feed == Feed::EveryThirdDamaged ? i % 3 == 2 : i % 2 == 1;
                const int input = c.feed == Feed::BadInputBesideGood ? i % 2 : 0;
                frames.push_back(bad ? HostileJPEG::WithRandomScan(onInput(good, input), unsigned(10 + i)) : good);
                refused += int(bad);
            }
            if (c.feed == Feed::BadInputBesideGood)
                name = QStringLiteral("Yard"); // input 2
        }
        const bool outage = refused == 0; // nothing but refused JPEGs
        const int window = outage ? cDecodeLane::kDropReportMs : kWindow;

        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        FakeMJPEGCamera mjpeg;
        FakeHttpCamera http;
        FakeHNC210Camera hnc;
        FakeIP9100 ip9100;
        std::optional<RTSPTestServer> rtsp;
        std::shared_ptr<cCameraDriver> camera;
        std::function<void(const QByteArray&)> push; // the peers that push frames; the others are polled
        std::function<int()> requests;
        if (kind == QLatin1String("RTSP")) {
            const CXMLRef r = jpegFeed(rtsp);
            ASSERT_TRUE(r);
            r->SetBooleanValue(QStringLiteral("Enabled"), true);
            camera = std::make_shared<RTSPSocket>(RTSPSocket::kRetryPeriod, window);
            camera->LoadFromXML(r);
            push = [&](const QByteArray& jpeg) { rtsp->SendJPEG(jpeg); };
            // The stream's pictures reach the camera once it plays: in an outage its refused ones until one is
            // told, else a good one until a tick shows it.
            const FrameCounter roads(camera.get());
            QTimer first;
            QObject::connect(&first, &QTimer::timeout, [&] { push(outage ? frames[0] : good); });
            first.start(100);
            ASSERT_TRUE(WaitUntil([&] { return outage ? !log.Lines().filter(QStringLiteral("no picture (")).isEmpty()
                                                      : roads.count() > 0; }, 20000))
                << log.Lines().join(QLatin1Char('\n')).toStdString();
            first.stop();
        } else if (kind == QLatin1String("MJPEG")) {
            auto m = load(record(mjpeg.Port()), 300, {.retry = 200, .dropReport = window});
            m->SetEnabled(true);
            camera = m;
            ASSERT_TRUE(WaitUntil([&] { return mjpeg.Requests.size() == 1; }));
            push = [&](const QByteArray& jpeg) { mjpeg.SendFrame(jpeg); };
        } else if (kind == QLatin1String("JPEGRefresh")) {
            http.Body = outage ? frames[0] : good;
            http.ContentType = "image/jpeg";
            ASSERT_TRUE(http.Listen());
            const CXMLRef r = cameraRecord("JPEGRefresh");
            r->SetStringValue(QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(http.Port()));
            r->SetDoubleValue(QStringLiteral("FPS"), 20);
            r->SetBooleanValue(QStringLiteral("Enabled"), true);
            camera = std::make_shared<JPEGRefreshSocket>(window);
            camera->LoadFromXML(r);
            requests = [&] { return int(http.Requests.size()); };
        } else if (kind == QLatin1String("HNC210")) {
            hnc.SetReplies({FakeHNC210Camera::Reply(outage ? frames[0] : good)});
            const CXMLRef r = cameraRecord("HNC210");
            r->SetIntegervalue(QStringLiteral("Port"), hnc.Port());
            r->SetDoubleValue(QStringLiteral("FPS"), 20);
            r->SetBooleanValue(QStringLiteral("Enabled"), true);
            camera = std::make_shared<HNC210Socket>(cDriverPeriods{.dropReport = window});
            camera->LoadFromXML(r);
            requests = [&] { return hnc.RequestCount(); };
        } else {
            const CXMLRef r = cameraRecord("IP9100");
            r->SetIntegervalue(QStringLiteral("Port"), ip9100.StreamPort());
            r->SetStringValue(QStringLiteral("Input1Name"), QStringLiteral("Porch"));
            r->SetStringValue(QStringLiteral("Input2Name"), QStringLiteral("Yard"));
            r->SetBooleanValue(QStringLiteral("Enabled"), true);
            auto device = std::make_shared<IP9100Socket>(cDriverPeriods{.dropReport = window});
            device->Control().Port = ip9100.ControlPort();
            device->LoadFromXML(r);
            camera = device;
            ASSERT_TRUE(WaitUntil([&] { return ip9100.Requests.size() == 1; }));
            // A part ends where the next begins; a connection's first part is never a frame.
            push = [&](const QByteArray& jpeg) { ip9100.Send(FakeIP9100::PicturePart(jpeg)); };
            push(good);
        }
        camera_ = camera;
        const auto told = [&] { return log.Lines().filter(QStringLiteral("no picture (")); };
        // The counts of the lost-frames lines of refused pictures.
        const QRegularExpression countLine(QStringLiteral("^tlBl: %1: (\\d+) frames dropped in the last \\d+ s, they were "
                                                          "not pictures \\(the last: %2\\)$")
                                               .arg(QRegularExpression::escape(name), QRegularExpression::escape(why)));
        const auto counted = [&](int* lines = nullptr) {
            int count = 0, matched = 0;
            for (const QString& line : log.Lines().filter(QStringLiteral(" they were not pictures ")))
                if (const auto m = countLine.match(line); m.hasMatch()) {
                    count += m.captured(1).toInt();
                    ++matched;
                }
            if (lines)
                *lines = matched;
            return count;
        };

        QElapsedTimer feeding;
        feeding.start();
        if (outage) {
            if (push)
                for (const QByteArray& jpeg : frames)
                    push(jpeg);
            ASSERT_TRUE(WaitUntil([&] { return (push || requests() >= 3) && !told().isEmpty() && !camera->FrameInFlight(); }))
                << log.Lines().join(QLatin1Char('\n')).toStdString();
            if (!ip)
                // An RTSP camera waits three times the first-picture wait for a stream whose pace it does not know.
                EXPECT_TRUE(WaitUntil([&] { return camera->GetStatus() == noPicture; },
                                      AfterTimer(int(RTSPSocket::kNoPicturePeriods * RTSPSocket::kNoPictureAfter.count()))))
                    << camera->GetStatus().toStdString();
            RunEventsFor(200);
        } else {
            if (push) {
                for (const QByteArray& jpeg : frames) {
                    push(jpeg);
                    RunEventsFor(40);
                }
                push(good);
            } else {
                // The feed once the camera is answering, then good pictures again.
                ASSERT_TRUE(WaitUntil([&] { return requests() >= 2 && !camera->FrameInFlight(); }));
                feeding.restart();
                const int from = requests();
                if (kind == QLatin1String("JPEGRefresh")) {
                    http.Bodies = QList<QByteArray>(frames.begin(), frames.end());
                } else {
                    std::vector<QByteArray> replies;
                    for (const QByteArray& jpeg : frames)
                        replies.push_back(FakeHNC210Camera::Reply(jpeg));
                    replies.push_back(FakeHNC210Camera::Reply(good));
                    hnc.SetReplies(replies);
                }
                ASSERT_TRUE(WaitUntil([&] { return requests() > from + int(frames.size()) + 1; }, 20000));
            }
            // Every refused picture told or counted, its window's line written.
            EXPECT_TRUE(WaitUntil([&] { return int(told().size()) + counted() >= refused && !camera->FrameInFlight(); },
                                  AfterTimer(kWindow)))
                << log.Lines().join(QLatin1Char('\n')).toStdString();
            RunEventsFor(200); // every refused picture is in a line: any more would count one twice
            int lines = 0;
            EXPECT_EQ(counted(&lines), refused - 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
            EXPECT_GE(lines, 1);
            EXPECT_LE(lines, int(feeding.elapsed() / kWindow) + 1) << "a line more often than once a window";
        }
        const QStringList lines = told();
        ASSERT_EQ(lines.size(), 1) << log.Lines().join(QLatin1Char('\n')).toStdString();
        // An RTSP camera that sends only such tells the outage once, in its stall line, with what came.
        const QString opening = kind == QLatin1String("RTSP") && outage
                                    ? QStringLiteral("tlBl: ") + name + QStringLiteral(": no new picture for ")
                                    : QStringLiteral("tlBl: ") + name + QStringLiteral(" no picture (JPEG, ");
        EXPECT_TRUE(lines[0].startsWith(opening)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("no picture (JPEG, "))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" bytes): ") + why)) << lines[0].toStdString();
        camera->Delete();
        camera_.reset();
    }
}

// A frame whose header claims a size beyond the limit is told with the size line, whether its data is whole
// or cut short of its end.
TEST_F(PictureRuleTest, AFrameClaimingASizeBeyondTheLimitIsToldWholeOrCut)
{
    // Its header whole, its scan data cut.
    const QByteArray claimed = HostileJPEG::WithClaimedSize(FakeMJPEGCamera::MakeJPEG(320, 240, 1), 10000, 10000);
    ASSERT_LT(claimed.indexOf(QByteArray("\xFF\xDA", 2)), claimed.size() * 6 / 10);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "whole");
        LogSink::ForgetRepeats();
        Fixtures::LogCapture log;
        FakeMJPEGCamera mjpeg;
        const auto driver = load(record(mjpeg.Port()));
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return mjpeg.Requests.size() == 1; }));
        mjpeg.SendFrame(cut ? claimed.first(claimed.size() * 6 / 10) : claimed);
        mjpeg.SendFrame(Fixtures::EncodeJPEG(pictureOf(0))); // a cut one's part ends where the next begins
        const QString line = QStringLiteral("Porch: frame of 10000x10000 beyond 7680x4320 dropped");
        EXPECT_TRUE(WaitUntil([&] { return log.Lines().filter(line).size() == 1; }))
            << log.Lines().join(QLatin1Char('\n')).toStdString();
        driver->Delete();
    }
}
