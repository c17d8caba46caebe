// What an adjusted camera costs the event loop, for each camera kind that can be adjusted, in this process with
// the built helper: one camera with "Flip Vertically" and a "small" caption, subscribed by the stand-in server
// on this machine (it reads the export and gets a frame notice a frame), the helper free and then busy (its
// process held to EVLOOP_DUTY % of a core, default 4, by stopping and continuing it every 100 ms).
//
//   mjpeg        MJPEG 1920 x 1080 pushed at 10 fps
//   jpegrefresh  JPEG refresh 1920 x 1080, "FPS" 10 (the camera is polled)
//   hnc210       HNC210 640 x 480 (its reply holds at most 64 KB), "FPS" 10 (polled)
//   ip9100       IP9100 input 0 at 640 x 480 (the largest the device serves), 10 pictures a second
//   rtsp         RTSP 3840 x 2160 H.264 at 10 fps from GStreamer's server, "FPS" 10
//   headline     the rtsp camera beside a plain 640 x 480 MJPEG camera at 10 fps, both subscribed, the plain
//                camera's snapshot asked by the server every 0.2 s (its reply is made on the event loop)
//   switch       20 plain MJPEG cameras 640 x 480 at 10 fps, subscribed and recorded continuously, every
//                camera's movie switched to its next at once every EVLOOP_SWITCH_MS (default 1500): each
//                segment's end set to a second ago, so that each camera's next frame ends its movie and
//                begins the next; with EVLOOP_DISK=1 (the default) the disk of the recordings is kept busy
//                beside them, as a loaded machine's is (a thread writes 8 MB and syncs it, again and again)
//   slow         16 plain MJPEG cameras 640 x 480 at 10 fps, subscribed, alone and then beside one camera trickling
//                a cut picture of about 15 MB a byte every 25 ms and two sending 3840 x 2160 pictures of about
//                5.3 MB in 2 KB pieces every 25 ms
//
// Per case: the event loop's (main thread's) CPU time over the measured stretch, per frame through the roads
// and as a share of a core; the longest the loop was held (the longest single event it dispatched, whatever
// its kind, in wall time and in the main thread's CPU time, which the machine's load does not stretch) and how
// many holds passed 50 ms; the frames through each camera's road a second, of them those with a picture of their
// own (not the last adjusted picture standing in for a frame the helper's queue lost), and the server's frame
// notices a second; for the headline case the snapshot replies' p50 / p95 / longest and the plain camera's
// notices a second. The stand-in peers and the server run on a thread of their own, so that the main thread
// measured is the program's alone and the server's asks go out on time however long the loop is held.
// For the switch case (no helper, so measured once): the longest hold (also the longest the event loop slept
// within one event, neither running nor waiting for a core, from the kernel's scheduler statistics: what it
// waited for on the disk or on a lock, which the machine's load does not stretch), the longest the server went without a
// frame notice of any camera, the frames the cameras sent that never came through their roads, the movies
// switched, and how long completing every open movie took (as the quit does).
// For the slow case: the longest hold and the share of a core of 16 plain cameras alone, and beside three cameras
// whose pictures come in small pieces (see RunSlowCase), and the difference.
// EVLOOP_CASES (default headline,mjpeg,jpegrefresh,hnc210,ip9100,rtsp,switch,slow), EVLOOP_HELPER (default free,busy),
// EVLOOP_SECONDS (the measured stretch, default 5), EVLOOP_DUTY (default 4), EVLOOP_WINDOW=1: the adjusted
// camera's monitor window open as well.
#include "BenchClock.h"
#include "HelperThrottle.h"
#include "ServeEvents.h"

#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "fixtures/FakeHNC210Camera.h"
#include "fixtures/FakeHttpCamera.h"
#include "fixtures/FakeIP9100.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/MonitorWindow.h"
#include "liveview/cPrismelShell.h"
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "recording/cCaptureQueueIndex.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Times every event the main thread dispatches: the longest is the longest the event loop was held.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (std::this_thread::get_id() != main_)
            return QApplication::notify(receiver, event);
        struct Depth
        {
            TimedApplication& app;
            qint64 from = 0;
            double cpuFrom = 0;
            qint64 waitFrom = 0;
            explicit Depth(TimedApplication& a) : app(a)
            {
                if (app.depth_++ == 0) {
                    from = app.clock_.nsecsElapsed();
                    cpuFrom = BenchClock::ThreadCPU();
                    waitFrom = app.runQueueWait();
                }
            }
            ~Depth()
            {
                if (--app.depth_ == 0) {
                    const qint64 ns = app.clock_.nsecsElapsed() - from;
                    const double cpu = BenchClock::ThreadCPU() - cpuFrom;
                    app.held(ns, cpu);
                    if (app.schedstat_ >= 0)
                        app.blocked(ns - qint64(cpu * 1e9) - (app.runQueueWait() - waitFrom));
                }
            }
        } depth(*this);
        return QApplication::notify(receiver, event);
    }

    ~TimedApplication() override
    {
        if (schedstat_ >= 0)
            ::close(schedstat_);
    }
    void ResetHolds()
    {
        longestNs_ = 0;
        longestCpu_ = 0;
        over50_ = 0;
        longestBlockedNs_ = 0;
    }
    // From now on also the longest the main thread slept within one event, neither running nor waiting for a
    // core: on the disk, a lock or another thread. The machine's load does not stretch it.
    void TrackBlocked()
    {
        if (schedstat_ < 0)
            schedstat_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    }
    double LongestBlockedMs() const { return double(longestBlockedNs_) / 1e6; }
    double LongestMs() const { return double(longestNs_) / 1e6; }
    // The most CPU time the main thread spent on one event: the longest hold less what the machine's load added.
    double LongestCpuMs() const { return longestCpu_ * 1000; }
    int Over50() const { return over50_; }

private:
    // Nanoseconds the main thread waited, runnable, for a core.
    qint64 runQueueWait() const
    {
        if (schedstat_ < 0)
            return 0;
        char text[96] = {};
        if (::pread(schedstat_, text, sizeof text - 1, 0) <= 0)
            return 0;
        long long cpu = 0, wait = 0;
        return std::sscanf(text, "%lld %lld", &cpu, &wait) == 2 ? qint64(wait) : 0;
    }
    void blocked(qint64 ns) { longestBlockedNs_ = std::max(longestBlockedNs_, ns); }
    void held(qint64 ns, double cpu)
    {
        longestNs_ = std::max(longestNs_, ns);
        longestCpu_ = std::max(longestCpu_, cpu);
        over50_ += ns > 50'000'000;
    }

    const std::thread::id main_ = std::this_thread::get_id();
    QElapsedTimer clock_ = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    int depth_ = 0;
    int schedstat_ = -1;
    qint64 longestBlockedNs_ = 0;
    qint64 longestNs_ = 0;
    double longestCpu_ = 0;
    int over50_ = 0;
};

TimedApplication* gApp = nullptr;

// The thread the stand-in peers and the server live on; everything done to them is done there.
class PeerThread
{
public:
    PeerThread()
    {
        thread_.start();
        home_ = new QObject;
        home_->moveToThread(&thread_);
    }
    ~PeerThread()
    {
        Run([this] { delete home_; });
        thread_.quit();
        thread_.wait();
    }
    // Runs f on the peers' thread and waits for it.
    template <typename F>
    auto Run(F f) -> decltype(f())
    {
        if constexpr (std::is_void_v<decltype(f())>) {
            QMetaObject::invokeMethod(home_, f, Qt::BlockingQueuedConnection);
        } else {
            decltype(f()) result{};
            QMetaObject::invokeMethod(home_, [&] { result = f(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }
    // A timer on the peers' thread calling `tick` every periodMs from now; deleted with Stop.
    QTimer* Every(int periodMs, std::function<void()> tick)
    {
        return Run([&] {
            auto* timer = new QTimer;
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, timer, std::move(tick));
            timer->start(periodMs);
            return timer;
        });
    }
    template <typename T>
    void Delete(T*& made)
    {
        if (made)
            Run([&] { delete made; });
        made = nullptr;
    }

private:
    QThread thread_;
    QObject* home_ = nullptr;
};

// One camera of a case: its driver, the frames through its road and, of those, the frames with a picture of
// their own (the road also takes a frame the stream's last adjusted picture stands in for, or that is skipped).
struct Camera
{
    QString what;
    std::shared_ptr<cCameraDriver> driver;
    double stream = 0;
    int roads = 0, own = 0;
    qint64 lastPicture = 0;
    QObject context;

    void Watch()
    {
        if (auto* device = qobject_cast<IP9100Socket*>(driver.get()))
            QObject::connect(device, &IP9100Socket::InputFrameProcessed, &context, [this](int input) { roads += input == 0; });
        else
            QObject::connect(driver.get(), &cCameraDriver::FrameProcessed, &context, [this] {
                ++roads;
                const qint64 key = driver->CurrentImage.isNull() ? 0 : driver->CurrentImage.cacheKey();
                own += key != 0 && key != lastPicture;
                lastPicture = key;
            });
    }
};

int NoticesFor(const FakeTessavaneServer& server, double stream)
{
    int n = 0;
    for (const auto& packet : server.Packets)
        n += packet.command.Command == "SFrm" && packet.command.TargetClassID == stream;
    return n;
}

CXMLRef Record(const char* type, const QString& name, bool adjusted)
{
    const CXMLRef r = CXML::Create(QStringLiteral("Camera"));
    r->SetStringValue(QStringLiteral("Type"), QString::fromLatin1(type));
    r->SetStringValue(QStringLiteral("Name"), name);
    r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    if (adjusted) {
        r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        r->SetBooleanValue(QStringLiteral("VFlip0"), true);
    }
    Globals::CamXML->InsertContainer(r);
    return r;
}

std::vector<QByteArray> Jpegs(int width, int height, int quality = 85)
{
    std::vector<QByteArray> frames;
    for (int seed = 0; seed < 4; ++seed)
        frames.push_back(FakeMJPEGCamera::MakeJPEG(width, height, seed, quality));
    return frames;
}

// A camera's driver on its record.
template <typename Driver>
std::shared_ptr<Driver> Load(const CXMLRef& r, const std::function<void(Driver&)>& before = {})
{
    auto driver = std::make_shared<Driver>();
    if (before)
        before(*driver);
    driver->LoadFromXML(r);
    return driver;
}

// The peers of the cases, made on the peers' thread and deleted there.
struct Peers
{
    PeerThread thread;
    FakeTessavaneServer* server = nullptr;
    RTSPTestServer* rtsp = nullptr; // started at its first use
    std::vector<QTimer*> timers;    // a case's pacing and asking timers
    std::vector<std::function<void()>> deletes;

    template <typename T, typename... Args>
    T* Make(Args... args)
    {
        T* made = thread.Run([&] { return new T(args...); });
        deletes.push_back([this, made] { thread.Run([made] { delete made; }); });
        return made;
    }
    void EndCase()
    {
        for (QTimer*& timer : timers)
            thread.Delete(timer);
        timers.clear();
        for (auto& d : deletes)
            d();
        deletes.clear();
    }
};

// A pushing MJPEG camera of the given frames at 10 fps.
std::shared_ptr<cCameraDriver> Mjpeg(Peers& peers, const QString& name, std::vector<QByteArray> frames, bool adjusted)
{
    auto* peer = peers.Make<FakeMJPEGCamera>();
    const CXMLRef r = Record("MJPEG", name, adjusted);
    r->SetIntegervalue(QStringLiteral("Port"), peers.thread.Run([peer] { return int(peer->Port()); }));
    r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
    auto driver = Load<MJPEGSocket>(r);
    if (!ServeUntil([&] { return peers.thread.Run([peer] { return peer->Requests.size(); }) == 1; }, 10000))
        return nullptr;
    peers.timers.push_back(peers.thread.Every(100, [peer, frames = std::move(frames), n = 0]() mutable {
        peer->SendFrame(frames[size_t(n++) % frames.size()]);
    }));
    return driver;
}

std::shared_ptr<cCameraDriver> JpegRefresh(Peers& peers)
{
    auto* peer = peers.Make<FakeHttpCamera>();
    const QByteArray jpeg = Jpegs(1920, 1080).front();
    const int port = peers.thread.Run([&] {
        peer->Body = jpeg;
        peer->ContentType = "image/jpeg";
        return peer->Listen() ? int(peer->Port()) : 0;
    });
    const CXMLRef r = Record("JPEGRefresh", QStringLiteral("Refresh"), true);
    r->SetStringValue(QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(port));
    r->SetDoubleValue(QStringLiteral("FPS"), 10);
    return Load<JPEGRefreshSocket>(r);
}

std::shared_ptr<cCameraDriver> Hnc210(Peers& peers)
{
    auto* peer = peers.Make<FakeHNC210Camera>();
    QByteArray jpeg = Jpegs(640, 480).front();
    for (int quality = 80; jpeg.size() > 65000 && quality > 20; quality -= 10)
        jpeg = FakeMJPEGCamera::MakeJPEG(640, 480, 0, quality);
    const int port = peers.thread.Run([&] {
        peer->SetReplies({FakeHNC210Camera::Reply(jpeg)});
        return int(peer->Port());
    });
    const CXMLRef r = Record("HNC210", QStringLiteral("Netcam"), true);
    r->SetIntegervalue(QStringLiteral("Port"), port);
    r->SetDoubleValue(QStringLiteral("FPS"), 10);
    return Load<HNC210Socket>(r);
}

std::shared_ptr<cCameraDriver> Ip9100(Peers& peers)
{
    auto* peer = peers.Make<FakeIP9100>();
    std::vector<QByteArray> parts;
    for (int seed = 0; seed < 4; ++seed)
        parts.push_back(FakeIP9100::PicturePart(FakeIP9100::MakePicture(0, 640, 480, seed)));
    const auto [streamPort, controlPort] =
        peers.thread.Run([peer] { return std::pair(int(peer->StreamPort()), int(peer->ControlPort())); });
    const CXMLRef r = Record("IP9100", QStringLiteral("Gate"), true);
    r->SetIntegervalue(QStringLiteral("Port"), streamPort);
    auto device = Load<IP9100Socket>(r, [port = quint16(controlPort)](IP9100Socket& d) { d.Control().Port = port; });
    if (!ServeUntil([&] { return peers.thread.Run([peer] { return peer->Requests.size(); }) == 1; }, 10000))
        return nullptr;
    // A part ends where the next begins, and a connection's first part is never a frame.
    peers.thread.Run([&] { peer->Send(parts[0]); });
    peers.timers.push_back(peers.thread.Every(100, [peer, parts, n = 0]() mutable {
        peer->Send(parts[size_t(n++) % parts.size()]);
    }));
    return device;
}

std::shared_ptr<cCameraDriver> Rtsp(Peers& peers)
{
    if (!peers.rtsp) {
        if (!RTSPTestServer::Available()) {
            std::printf("GStreamer's RTSP server is not available\n");
            return nullptr;
        }
        peers.rtsp = peers.thread.Run([] { return new RTSPTestServer({.width = 3840, .height = 2160, .fps = 10}); });
        if (!peers.thread.Run([&] { return peers.rtsp->Start(); })) {
            std::printf("the RTSP server did not start\n");
            return nullptr;
        }
    }
    const CXMLRef r = Record("RTSP", QStringLiteral("Drive"), true);
    r->SetStringValue(QStringLiteral("Path"), peers.thread.Run([&] { return peers.rtsp->Url(QStringLiteral("/h264")); }));
    r->SetDoubleValue(QStringLiteral("FPS"), 10);
    return Load<RTSPSocket>(r);
}

struct Stretch
{
    double seconds = 0, mainCpuMs = 0, longestMs = 0, longestCpuMs = 0, longestBlockedMs = 0;
    int over50 = 0, helpers = 1;
    std::vector<int> roads, own, notices;
    std::vector<double> replies; // ms, an unanswered ask counted as waiting until the end
    int asked = 0, unanswered = 0;
};

// The snapshot asks of the headline case: sent from the peers' thread every 0.2 s, each under its own
// requester ID, with the time it went.
struct Asks
{
    double stream = 0;
    bool on = false;
    std::vector<std::pair<double, qint64>> sent; // requester, steady ms
    double next = 9000;
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

Stretch Measure(Peers& peers, std::vector<Camera*> cameras, int seconds, Asks* asks)
{
    Stretch s;
    std::vector<int> roads0, own0, notices0;
    for (Camera* c : cameras) {
        roads0.push_back(c->roads);
        own0.push_back(c->own);
        notices0.push_back(peers.thread.Run([&] { return NoticesFor(*peers.server, c->stream); }));
    }
    const size_t asked0 = asks ? peers.thread.Run([&] {
        asks->on = true;
        return asks->sent.size();
    })
                               : 0;
    qint64 lastPid = HelperPid();
    QTimer helperWatch; // counts the helpers that served over the stretch
    QObject::connect(&helperWatch, &QTimer::timeout, [&] {
        if (const qint64 pid = HelperPid(); pid != lastPid && pid > 0) {
            lastPid = pid;
            ++s.helpers;
        }
    });
    helperWatch.start(100);
    gApp->ResetHolds();
    const double cpu0 = BenchClock::ThreadCPU(), wall0 = BenchClock::Wall();
    Serve(seconds * 1000);
    s.mainCpuMs = (BenchClock::ThreadCPU() - cpu0) * 1000;
    s.seconds = BenchClock::Wall() - wall0;
    s.longestMs = gApp->LongestMs();
    s.longestCpuMs = gApp->LongestCpuMs();
    s.longestBlockedMs = gApp->LongestBlockedMs();
    s.over50 = gApp->Over50();
    helperWatch.stop();
    for (size_t i = 0; i < cameras.size(); ++i) {
        s.roads.push_back(cameras[i]->roads - roads0[i]);
        s.own.push_back(cameras[i]->own - own0[i]);
        s.notices.push_back(peers.thread.Run([&] { return NoticesFor(*peers.server, cameras[i]->stream); }) - notices0[i]);
    }
    if (asks) {
        const size_t asked = peers.thread.Run([&] {
            asks->on = false;
            return asks->sent.size();
        });
        // The replies still on their way may come; those that do not count as waiting till the end.
        const auto answered = [&] {
            return peers.thread.Run([&] {
                std::vector<double> ms;
                for (size_t i = asked0; i < asked; ++i)
                    for (const auto& packet : peers.server->Packets)
                        if (packet.command.TargetClassType == "Queu" && packet.command.TargetClassID == asks->sent[i].first) {
                            ms.push_back(double(packet.receivedMs - asks->sent[i].second));
                            break;
                        }
                return ms;
            });
        };
        ServeUntil([&] { return answered().size() == asked - asked0; }, 5000);
        s.replies = answered();
        s.asked = int(asked - asked0);
        s.unanswered = s.asked - int(s.replies.size());
        const qint64 now = QDeadlineTimer::current().deadline();
        peers.thread.Run([&] {
            for (size_t i = asked0 + s.replies.size(); i < asked; ++i)
                s.replies.push_back(double(now - asks->sent[i].second));
        });
    }
    return s;
}

void Print(const QString& label, const std::vector<Camera*>& cameras, const Stretch& s)
{
    int roads = 0;
    for (int n : s.roads)
        roads += n;
    std::printf("  %-13s %7.2f ms/frame  %5.1f%% of a core  longest hold %6.1f ms (CPU %6.1f)  holds >50 ms %3d  helpers %d |",
                qPrintable(label), roads ? s.mainCpuMs / roads : 0.0, s.mainCpuMs / s.seconds / 10, s.longestMs,
                s.longestCpuMs, s.over50, s.helpers);
    for (size_t i = 0; i < cameras.size(); ++i)
        std::printf(" %s %d frames (%.1f/s, %.1f/s with a picture of their own), %.1f notices/s;",
                    qPrintable(cameras[i]->what), s.roads[i], s.roads[i] / s.seconds, s.own[i] / s.seconds,
                    s.notices[i] / s.seconds);
    std::printf("\n");
    if (s.asked) {
        std::printf("  %-13s snapshot replies: %d asked, p50 %.0f ms, p95 %.0f ms, longest %.0f ms%s\n", "", s.asked,
                    Percentile(s.replies, 0.5), Percentile(s.replies, 0.95), Percentile(s.replies, 1),
                    s.unanswered ? qPrintable(QStringLiteral(" (%1 unanswered)").arg(s.unanswered)) : "");
    }
    std::fflush(stdout);
}

// The switch case: 20 plain cameras recorded continuously, all their movies switched at once, again and again.
// Every camera's frames have gone down its road and been noticed by the server.
bool EveryCameraRuns(Peers& peers, const std::vector<Camera*>& all)
{
    return ServeUntil(
        [&] {
            for (Camera* c : all)
                if (c->roads < 3 || peers.thread.Run([&] { return NoticesFor(*peers.server, c->stream); }) < 1)
                    return false;
            return true;
        },
        60000);
}

bool RunSwitchCase(Peers& peers, int seconds)
{
    constexpr int kCameras = 20;
    const int switchMs = qEnvironmentVariableIntValue("EVLOOP_SWITCH_MS") ?: 1500;
    std::printf("%d plain MJPEG 640x480 at 10 fps, subscribed and recorded, every movie switched at once every %d ms%s:\n",
                kCameras, switchMs,
                qEnvironmentVariable("EVLOOP_DISK", QStringLiteral("1")) != QLatin1String("0") ? ", the disk kept busy" : "");
    gApp->TrackBlocked();
    std::fflush(stdout);
    const std::vector<QByteArray> frames = Jpegs(640, 480);
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<std::atomic<int>>> sent;
    bool made = true;
    for (int i = 0; i < kCameras && made; ++i) {
        auto* peer = peers.Make<FakeMJPEGCamera>();
        const QString name = QStringLiteral("Cam %1").arg(i + 1);
        const CXMLRef r = Record("MJPEG", name, false);
        r->SetIntegervalue(QStringLiteral("Port"), peers.thread.Run([peer] { return int(peer->Port()); }));
        r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
        auto driver = Load<MJPEGSocket>(r);
        made = ServeUntil([&] { return peers.thread.Run([peer] { return peer->Requests.size(); }) == 1; }, 10000);
        auto count = std::make_shared<std::atomic<int>>(0);
        peers.timers.push_back(peers.thread.Every(100, [peer, &frames, count, n = i]() mutable {
            peer->SendFrame(frames[size_t(n++) % frames.size()]);
            ++*count;
        }));
        auto camera = std::make_unique<Camera>();
        camera->what = name;
        camera->driver = std::move(driver);
        camera->stream = camera->driver->UniqueID;
        camera->Watch();
        cameras.push_back(std::move(camera));
        sent.push_back(std::move(count));
    }
    std::vector<Camera*> all;
    for (auto& camera : cameras) {
        all.push_back(camera.get());
        peers.thread.Run([&] { peers.server->Send(FakeTessavaneServer::Command("Vide", "SVid", camera->stream)); });
    }
    const bool running = made && EveryCameraRuns(peers, all);
    if (!running) {
        std::printf("  the case's cameras did not run\n");
    } else {
        for (Camera* c : all) {
            const CXMLRef record = c->driver->GetXML();
            record->SetBooleanValue(QStringLiteral("RecordAll0"), true);
            MovieCapture::AutoConstantCapture(record->GetStringValue(QStringLiteral("Name")), 0, record, QString(), true);
        }
        Serve(2000); // every movie's file under way
        const auto movieOf = [](Camera* c) {
            return MovieCapture::GetMovieByName(QStringLiteral("auto_") + c->driver->GetXML()->GetStringValue(QStringLiteral("Name")));
        };
        std::vector<std::shared_ptr<cCaptureMovie>> before;
        for (Camera* c : all)
            before.push_back(movieOf(c));
        int rounds = 0, switched = 0;
        QTimer switcher;
        QObject::connect(&switcher, &QTimer::timeout, [&] {
            // The movies the last round ended have been replaced by now.
            for (size_t i = 0; i < all.size(); ++i) {
                const auto now = movieOf(all[i]);
                switched += rounds > 0 && now && now != before[i];
                before[i] = now;
            }
            ++rounds;
            const QDateTime past = QDateTime::currentDateTime().addSecs(-1);
            for (const auto& entry : MovieCapture::ActiveCaptures)
                entry->EndDate = past;
        });
        // The disk kept busy: what the event loop does on it waits behind this.
        std::atomic<bool> diskBusy{qEnvironmentVariable("EVLOOP_DISK", QStringLiteral("1")) != QLatin1String("0")};
        std::thread disk([&] {
            const std::string file = (Globals::AutoCaptureRootFolder / "busy.bin").string();
            const std::vector<char> block(8 << 20, 'x');
            while (diskBusy.load()) {
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0)
                    break;
                const bool written = ::write(fd, block.data(), block.size()) == ssize_t(block.size());
                ::fsync(fd);
                ::close(fd);
                if (!written)
                    break;
            }
            ::unlink(file.c_str());
        });
        std::vector<int> sent0;
        for (const auto& n : sent)
            sent0.push_back(n->load());
        const qint64 from = QDeadlineTimer::current().deadline();
        switcher.start(switchMs);
        const Stretch st = Measure(peers, all, seconds, nullptr);
        switcher.stop();
        diskBusy = false;
        disk.join();
        const qint64 to = QDeadlineTimer::current().deadline();
        for (size_t i = 0; i < all.size(); ++i) {
            const auto now = movieOf(all[i]);
            switched += now && now != before[i];
        }
        // The longest the server went without a frame notice of any camera.
        const qint64 gap = peers.thread.Run([&] {
            std::vector<qint64> at;
            for (const auto& packet : peers.server->Packets)
                if (packet.command.Command == "SFrm" && packet.receivedMs >= from && packet.receivedMs <= to)
                    at.push_back(packet.receivedMs);
            std::sort(at.begin(), at.end());
            qint64 longest = 0;
            for (size_t i = 1; i < at.size(); ++i)
                longest = std::max(longest, at[i] - at[i - 1]);
            return longest;
        });
        int roads = 0, notices = 0, lost = 0, losing = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            roads += st.roads[i];
            notices += st.notices[i];
            // A frame may still be on its way at the end of the stretch.
            const int missing = std::max(0, sent[i]->load() - sent0[i] - st.roads[i] - 1);
            lost += missing;
            losing += missing > 0;
        }
        std::printf("  %d rounds, %d of %d movies switched | longest hold %6.1f ms (CPU %6.1f, blocked %6.1f)  holds >50 ms %3d  "
                    "%5.1f%% of a core | %.1f frames/s through the roads, %.1f notices/s, longest without a notice %lld ms | "
                    "frames lost %d (%d cameras)\n",
                    rounds, switched, rounds * kCameras, st.longestMs, st.longestCpuMs, st.longestBlockedMs, st.over50,
                    st.mainCpuMs / st.seconds / 10, roads / st.seconds, notices / st.seconds, (long long)gap, lost, losing);
        QElapsedTimer quit;
        quit.start();
        const size_t open = MovieCapture::OpenMovies().size();
        MovieCapture::CompleteAllMovies();
        std::printf("  completing the %zu open movies (as the quit does) took %lld ms\n", open, (long long)quit.elapsed());
        std::fflush(stdout);
    }
    peers.EndCase();
    MovieCapture::CompleteAllMovies();
    for (auto& camera : cameras) {
        camera->driver->Delete();
        ::shm_unlink(("/" + cSharedFrameExport::NameFor(camera->stream).toUtf8()).constData());
    }
    cameras.clear();
    DrainDeferredDeletes();
    return running;
}

// A picture of noise (as costly to decode as a picture of its size gets), encoded at the highest quality that
// keeps it within `bytes`.
QByteArray NoisyJpeg(int width, int height, qsizetype bytes)
{
    QImage noise(width, height, QImage::Format_RGB888);
    uint32_t x = 2463534242u;
    for (int row = 0; row < height; ++row) {
        uchar* line = noise.scanLine(row);
        for (int k = 0; k < width * 3; ++k) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            line[k] = uchar(x);
        }
    }
    cJPEGCodec codec;
    QByteArray jpeg;
    for (int quality = 100; quality >= 10; quality -= 5)
        if ((jpeg = codec.Encode(noise, quality)).size() <= bytes)
            break;
    return jpeg;
}

// The slow case: 16 plain MJPEG cameras 640x480 at 10 fps, subscribed, measured alone, then beside three that send
// pictures in small pieces with a pause after each (as a camera on a poor link, or a hostile one, does): one a cut
// picture of about 15 MB, then a byte of it every 25 ms; two 3840x2160 pictures of about 5.3 MB in 2 KB pieces
// every 25 ms (each begun with 80% of it at once, so that its bytes so far are many from the start).
bool RunSlowCase(Peers& peers, int seconds)
{
    constexpr int kCameras = 16;
    std::printf("%d plain MJPEG 640x480 at 10 fps, subscribed, alone and beside a camera trickling a cut 15 MB picture "
                "a byte every 25 ms and two 3840x2160 cameras sending 5.3 MB pictures in 2 KB pieces every 25 ms:\n",
                kCameras);
    std::fflush(stdout);
    const std::vector<QByteArray> frames = Jpegs(640, 480);
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<std::shared_ptr<cCameraDriver>> slow;
    bool made = true;
    const auto camera = [&](const QString& name) -> std::pair<FakeMJPEGCamera*, std::shared_ptr<cCameraDriver>> {
        auto* peer = peers.Make<FakeMJPEGCamera>();
        const CXMLRef r = Record("MJPEG", name, false);
        r->SetIntegervalue(QStringLiteral("Port"), peers.thread.Run([peer] { return int(peer->Port()); }));
        r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
        auto driver = Load<MJPEGSocket>(r);
        if (!ServeUntil([&] { return peers.thread.Run([peer] { return peer->Requests.size(); }) == 1; }, 10000))
            return {peer, nullptr};
        return {peer, driver};
    };
    for (int i = 0; i < kCameras && made; ++i) {
        const QString name = QStringLiteral("Cam %1").arg(i + 1);
        auto [peer, driver] = camera(name);
        made = driver != nullptr;
        if (!made)
            break;
        peers.timers.push_back(peers.thread.Every(100, [peer, &frames, n = i]() mutable {
            peer->SendFrame(frames[size_t(n++) % frames.size()]);
        }));
        auto c = std::make_unique<Camera>();
        c->what = name;
        c->driver = std::move(driver);
        c->stream = c->driver->UniqueID;
        c->Watch();
        cameras.push_back(std::move(c));
    }
    std::vector<Camera*> all;
    for (auto& c : cameras) {
        all.push_back(c.get());
        peers.thread.Run([&] { peers.server->Send(FakeTessavaneServer::Command("Vide", "SVid", c->stream)); });
    }
    const bool running = made && EveryCameraRuns(peers, all);
    if (!running) {
        std::printf("  the case's cameras did not run\n");
    } else {
        Serve(2000);
        const Stretch alone = Measure(peers, all, seconds, nullptr);
        // A part of `picture` (its head and `first` of its bytes at once, the rest `piece` bytes every 25 ms, from
        // its start again after its end); `cutAt`: its bytes end there, the rest sent a byte every 25 ms for ever.
        const QByteArray head = "--myboundary\r\nContent-Type: image/jpeg\r\n\r\n";
        const auto paced = [&](const QString& name, const QByteArray& picture, qsizetype first, int piece) {
            auto [peer, driver] = camera(name);
            if (!driver)
                return false;
            const QByteArray part = head + picture + "\r\n";
            peers.thread.Run([&] { peer->SendBody(part.first(head.size() + first)); });
            const qsizetype start = head.size() + first;
            peers.timers.push_back(peers.thread.Every(25, [peer, part, at = start, start, piece]() mutable {
                if (at >= part.size()) {
                    peer->SendBody(part.first(start));
                    at = start;
                    return;
                }
                const qsizetype n = std::min<qsizetype>(piece, part.size() - at);
                peer->SendBody(part.sliced(at, n));
                at += n;
            }));
            slow.push_back(std::move(driver));
            return true;
        };
        const QByteArray large = NoisyJpeg(4000, 3000, 15'500'000), fourK = NoisyJpeg(3840, 2160, 5'300'000);
        std::printf("  the pictures: %.1f MB cut at %.1f MB, and %.1f MB\n", large.size() / 1e6,
                    (large.size() - 100'000) / 1e6, fourK.size() / 1e6);
        // The cut one: its last 100 KB never all come (a byte every 25 ms).
        const bool slowMade = paced(QStringLiteral("Trickle"), large, large.size() - 100'000, 1)
                              && paced(QStringLiteral("4K 1"), fourK, fourK.size() * 4 / 5, 2048)
                              && paced(QStringLiteral("4K 2"), fourK, fourK.size() * 4 / 5, 2048);
        if (!slowMade) {
            std::printf("  the slow cameras did not connect\n");
        } else {
            Serve(3000); // their first bytes in
            const Stretch beside = Measure(peers, all, seconds, nullptr);
            const auto line = [&](const char* label, const Stretch& st) {
                int roads = 0, notices = 0;
                for (size_t i = 0; i < all.size(); ++i)
                    roads += st.roads[i], notices += st.notices[i];
                std::printf("  %-22s longest hold %6.1f ms (CPU %6.1f)  holds >50 ms %3d  %5.1f%% of a core | %.1f frames/s "
                            "through the roads, %.1f notices/s\n",
                            label, st.longestMs, st.longestCpuMs, st.over50, st.mainCpuMs / st.seconds / 10, roads / st.seconds,
                            notices / st.seconds);
            };
            line("alone", alone);
            line("beside the slow ones", beside);
            std::printf("  beside against alone: longest hold %+.1f ms (CPU %+.1f), CPU share %+.1f points\n",
                        beside.longestMs - alone.longestMs, beside.longestCpuMs - alone.longestCpuMs,
                        (beside.mainCpuMs / beside.seconds - alone.mainCpuMs / alone.seconds) / 10);
        }
        std::fflush(stdout);
    }
    peers.EndCase();
    for (auto& driver : slow)
        driver->Delete();
    slow.clear();
    for (auto& c : cameras) {
        c->driver->Delete();
        ::shm_unlink(("/" + cSharedFrameExport::NameFor(c->stream).toUtf8()).constData());
    }
    cameras.clear();
    DrainDeferredDeletes();
    return running;
}

// One case: its cameras made, subscribed and run in, then measured with the helper free and busy.
bool RunCase(Peers& peers, const QString& key, const QStringList& modes, int seconds, int duty, bool window)
{
    std::vector<std::unique_ptr<Camera>> cameras;
    const auto add = [&](const QString& what, std::shared_ptr<cCameraDriver> driver) {
        if (!driver)
            return false;
        auto camera = std::make_unique<Camera>();
        camera->what = what;
        camera->driver = std::move(driver);
        camera->stream = camera->driver->UniqueID;
        camera->Watch();
        cameras.push_back(std::move(camera));
        return true;
    };
    if (key == QLatin1String("switch"))
        return RunSwitchCase(peers, seconds);
    if (key == QLatin1String("slow"))
        return RunSlowCase(peers, seconds);
    bool made = false;
    QString title;
    // The kinds measured alone: one adjusted camera each.
    struct Kind
    {
        const char* key;
        const char* title;
        std::shared_ptr<cCameraDriver> (*make)(Peers&);
    };
    static const Kind alone[] = {
        {"mjpeg", "MJPEG 1920x1080 pushed at 10 fps",
         [](Peers& p) { return Mjpeg(p, QStringLiteral("Drive"), Jpegs(1920, 1080), true); }},
        {"jpegrefresh", "JPEG refresh 1920x1080 polled, FPS 10", JpegRefresh},
        {"hnc210", "HNC210 640x480 polled, FPS 10", Hnc210},
        {"ip9100", "IP9100 input 0 640x480 at 10 fps", Ip9100},
        {"rtsp", "RTSP 3840x2160 H.264 at 10 fps, FPS 10", Rtsp},
    };
    const auto kind = std::find_if(std::begin(alone), std::end(alone), [&](const Kind& k) { return key == QLatin1String(k.key); });
    if (kind != std::end(alone)) {
        title = QString::fromLatin1(kind->title);
        made = add(QStringLiteral("adjusted"), kind->make(peers));
    } else if (key == QLatin1String("headline")) {
        title = QStringLiteral("RTSP 3840x2160 H.264 at 10 fps adjusted beside a plain MJPEG 640x480 at 10 fps, "
                               "the plain camera's snapshot asked every 0.2 s");
        made = add(QStringLiteral("adjusted"), Rtsp(peers))
               && add(QStringLiteral("plain"), Mjpeg(peers, QStringLiteral("Gate"), Jpegs(640, 480), false));
    } else {
        std::printf("EVLOOP_CASES: no case \"%s\" (headline, mjpeg, jpegrefresh, hnc210, ip9100, rtsp, switch, slow)\n", qPrintable(key));
        return false;
    }
    std::printf("%s, flip and caption, subscribed%s:\n", qPrintable(title), window ? ", its window open" : "");
    std::fflush(stdout);

    std::vector<Camera*> all;
    for (auto& camera : cameras) {
        all.push_back(camera.get());
        peers.thread.Run([&] { peers.server->Send(FakeTessavaneServer::Command("Vide", "SVid", camera->stream)); });
    }
    if (window && made)
        cameras.front()->driver->ShowMonitorWindow(0, false);
    Asks asks;
    if (made && key == QLatin1String("headline")) {
        asks.stream = cameras.back()->stream;
        peers.timers.push_back(peers.thread.Every(200, [&peers, &asks] {
            if (!asks.on)
                return;
            asks.sent.emplace_back(++asks.next, QDeadlineTimer::current().deadline());
            peers.server->Send(FakeTessavaneServer::Command("Sysm", "ASnp", asks.stream, asks.next));
        }));
    }
    // Every camera's frames through its road and noticed before the stretch, and a while more to settle.
    const bool running = made && EveryCameraRuns(peers, all);
    if (running) {
        Serve(2000);
        for (const QString& mode : modes) {
            const bool busy = mode == QLatin1String("busy");
            std::unique_ptr<HelperThrottle> throttle;
            QTimer follow; // the throttle follows the helper when it is replaced
            if (busy) {
                throttle = std::make_unique<HelperThrottle>(duty);
                throttle->pid = pid_t(HelperPid());
                QObject::connect(&follow, &QTimer::timeout, [&] { throttle->pid = pid_t(HelperPid()); });
                follow.start(50);
                Serve(2000); // the helper's backlog as it is when busy
            }
            const Stretch s = Measure(peers, all, seconds, key == QLatin1String("headline") ? &asks : nullptr);
            follow.stop();
            throttle.reset();
            Print(busy ? QStringLiteral("helper %1%").arg(duty) : QStringLiteral("helper free"), all, s);
            if (busy)
                Serve(2000); // the backlog gone before what comes next
        }
    } else {
        std::printf("  the case's cameras did not run\n");
    }

    peers.EndCase();
    for (auto& camera : cameras) {
        if (camera->driver->MyMonitorWindow)
            camera->driver->MyMonitorWindow->close();
        camera->driver->Delete();
        ::shm_unlink(("/" + cSharedFrameExport::NameFor(camera->stream).toUtf8()).constData());
    }
    cameras.clear();
    DrainDeferredDeletes();
    cGstMovie::WaitForWorkers(std::chrono::seconds(20));
    return running;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    gApp = &app;
    const QStringList cases = qEnvironmentVariable("EVLOOP_CASES", QStringLiteral("headline,mjpeg,jpegrefresh,hnc210,ip9100,rtsp,switch,slow"))
                                  .split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QStringList modes = qEnvironmentVariable("EVLOOP_HELPER", QStringLiteral("free,busy")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const int seconds = std::max(2, qEnvironmentVariableIntValue("EVLOOP_SECONDS") ?: 5);
    const int duty = qEnvironmentVariableIntValue("EVLOOP_DUTY") ?: 4;
    const bool window = qEnvironmentVariableIntValue("EVLOOP_WINDOW") != 0;

    QTemporaryDir temp;
    Globals::AutoCaptureRootFolder = (temp.path() + QStringLiteral("/movies")).toStdString();
    Globals::gPreferencesFolderitem = (temp.path() + QStringLiteral("/prefs.bxml")).toStdString();
    XMLModule::XMLRoot = CXML::Create();
    Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
    XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    auto helper = std::make_unique<Fixtures::HelperSession>();

    auto peers = std::make_unique<Peers>();
    peers->server = peers->Make<FakeTessavaneServer>();
    peers->deletes.clear(); // the server outlives the cases
    const int port = peers->thread.Run([&] {
        peers->server->AutoSession = true;
        peers->server->ExpectedPassword = "secret";
        return peers->server->Listen() ? int(peers->server->Port()) : 0;
    });
    // The link to the server, as the program makes it from its settings.
    const CXMLRef link = CXML::Create(QStringLiteral("TessavaneData"));
    link->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
    link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
    link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), port);
    link->SetStringValue(QStringLiteral("TessavanePassword"), QStringLiteral("secret"));
    XMLModule::XMLRoot->InsertContainer(link);
    TessavaneTargetModule::TessavaneLoadTargetInfo();
    if (!ServeUntil([&] { return peers->thread.Run([&] { return peers->server->CountOf("SULs"); }) >= 1; }, 20000)) {
        std::printf("the link to the stand-in server did not come up\n");
        return 1;
    }

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("event loop per adjusted camera, %d s a stretch, busy = the helper held to %d%% of a core; load average "
                "%.2f %.2f %.2f at the start\n",
                seconds, duty, load[0], load[1], load[2]);
    bool ok = true;
    for (const QString& key : cases)
        ok = RunCase(*peers, key.trimmed(), modes, seconds, duty, window) && ok;
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f at the end\n", load[0], load[1], load[2]);
    std::fflush(stdout);

    TessavaneTargetModule::TessavaneStopTarget();
    DrainDeferredDeletes();
    if (peers->rtsp)
        peers->thread.Delete(peers->rtsp);
    peers->thread.Delete(peers->server);
    peers.reset();
    helper.reset();
    return ok ? 0 : 1;
}
