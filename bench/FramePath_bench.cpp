// The frame path over loopback: a camera thread pushes pre-encoded 1280 x 720 JPEGs, at most two frames
// ahead of the road, so none is ever replaced while waiting; the server subscribes, so every frame is
// received, cut, decoded once and exported. Decoding may run on threads other than the main one, so the
// path's CPU is the whole process's but the camera thread's and the bare-decode slices'. Each repetition
// sets it, and the main (GUI) thread's share, against a bare TurboJPEG decode into packed RGB of the same
// frames, interleaved in the same run; it also counts the bytes allocated in blocks over 64 KiB on every
// thread but the camera's (a malloc in front of the C library's) and, once, the system calls per frame of
// every thread but the camera's (strace attached to each). Also the cost per megabyte of cutting 4 MB
// frames against 100 KB frames. FRAMEPATH_REPETITIONS sets the repetitions (at least 5; 7 by default).
// Then the main thread's CPU per frame with every picture filter on (through the built helper, re-encoded
// for a server on another machine) against the same stream unadjusted, in interleaved slices, the
// unadjusted frames both at the adjusted frames' pace and back to back.
#include "EveryFilter.h"
#include "app/Globals.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/mjpeg/MJPEGGlobals.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/PictureManipulation.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include "BenchClock.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <random>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Allocations in blocks over 64 KiB. The program's own malloc family stands in front of the C library's,
// so C++, Qt and TurboJPEG allocations on every thread pass here. While a path window is open, every
// thread but the camera's counts into it (decoding workers included); a thread's own window (the main
// thread's bare-decode slices) takes precedence.
struct AllocationCount
{
    std::atomic<int64_t> bigBytes{0}, bigBlocks{0};
};
thread_local bool cameraThread = false;
thread_local AllocationCount* ownWindow = nullptr;
std::atomic<AllocationCount*> pathWindow{nullptr};
constexpr size_t kBigBlock = 64 * 1024;

inline void noteAllocation(size_t size)
{
    if (size <= kBigBlock || cameraThread)
        return;
    AllocationCount* into = ownWindow ? ownWindow : pathWindow.load(std::memory_order_acquire);
    if (into) {
        into->bigBytes.fetch_add(int64_t(size), std::memory_order_relaxed);
        into->bigBlocks.fetch_add(1, std::memory_order_relaxed);
    }
}

class PathAllocationWindow
{
public:
    explicit PathAllocationWindow(AllocationCount& count) { pathWindow.store(&count, std::memory_order_release); }
    ~PathAllocationWindow() { pathWindow.store(nullptr, std::memory_order_release); }
};

class OwnAllocationWindow
{
public:
    explicit OwnAllocationWindow(AllocationCount& count) { ownWindow = &count; }
    ~OwnAllocationWindow() { ownWindow = nullptr; }
};

} // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t size)
{
    noteAllocation(size);
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size)
{
    noteAllocation(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size)
{
    noteAllocation(size);
    return __libc_realloc(p, size);
}
void free(void* p)
{
    __libc_free(p);
}
void* memalign(size_t alignment, size_t size)
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    noteAllocation(size);
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {


// Frames that finished the road (FrameProcessed), bumped on the main thread; the camera paces itself on it.
std::atomic<int64_t> framesDelivered{0};
// Frames the camera may send beyond its pacing: one per stall of the road (a frame lost on the way), so
// the benchmark goes on and the loss shows as sent against delivered.
std::atomic<int64_t> stallCredit{0};
std::atomic<int> stalls{0};
constexpr int64_t kFramesAhead = 2;

// Camera-like pictures: smooth gradients, moving shapes and sensor noise, so the JPEGs have a usual size.
std::vector<QByteArray> makeFrames(int count)
{
    std::vector<QByteArray> frames;
    std::mt19937 rng(42);
    tjhandle encoder = tjInitCompress();
    for (int i = 0; i < count; ++i) {
        QImage picture(1280, 720, QImage::Format_RGB888);
        for (int y = 0; y < 720; ++y) {
            uchar* row = picture.scanLine(y);
            for (int x = 0; x < 1280; ++x) {
                const int noise = int(rng() % 17) - 8;
                const bool box = std::abs(x - 200 - i * 20) < 120 && std::abs(y - 360) < 100;
                row[3 * x] = uchar(std::clamp((x * 255) / 1279 + noise + (box ? 60 : 0), 0, 255));
                row[3 * x + 1] = uchar(std::clamp((y * 255) / 719 + noise, 0, 255));
                row[3 * x + 2] = uchar(std::clamp(128 + int(60 * std::sin((x + y + i * 7) / 40.0)) + noise, 0, 255));
            }
        }
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(encoder, picture.constBits(), 1280, int(picture.bytesPerLine()), 720, TJPF_RGB, &out, &size,
                    TJSAMP_420, 85, 0);
        frames.emplace_back(reinterpret_cast<const char*>(out), qsizetype(size));
        tjFree(out);
    }
    tjDestroy(encoder);
    return frames;
}

// A camera on 127.0.0.1 in a thread of its own: answers the request, then writes parts as fast as the
// road finishes them, never more than two frames ahead. A part is cut only when the next one's boundary
// arrives, so at most one frame is cut and not yet finished: none is ever replaced on the way. It polls
// the road's count with short sleeps rather than being woken, which would put a futex call per frame on
// the road's threads.
class CameraThread
{
public:
    explicit CameraThread(std::vector<QByteArray> frames) : frames_(std::move(frames))
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 1);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
        pthread_getcpuclockid(thread_.native_handle(), &cpuClock_);
    }
    ~CameraThread()
    {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        if (client_ >= 0)
            shutdown(client_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        if (client_ >= 0)
            close(client_);
    }
    int Port() const { return port_; }
    pid_t ThreadID() const { return tid_.load(); }
    // The camera thread's CPU so far, read from its clock by any thread.
    double CPUSeconds() const { return BenchClock::Seconds(cpuClock_); }
    int64_t FramesSent() const { return sent_.load(); }
    // Stops sending before the next frame and closes the last one with a boundary, so it can be cut;
    // true once the camera is idle and FramesSent() final.
    // At least this long between the starts of two frames from now on (0: as fast as the road takes them).
    void SetPace(int64_t nanoseconds) { paceNs_ = nanoseconds; }
    bool Hold()
    {
        hold_ = true;
        for (int i = 0; i < 2000 && !held_; ++i)
            usleep(1000);
        return held_;
    }

private:
    void run()
    {
        cameraThread = true;
        tid_ = pid_t(syscall(SYS_gettid));
        client_ = accept(listener_, nullptr, nullptr);
        if (client_ < 0)
            return;
        QByteArray request;
        char buffer[1024];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = recv(client_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, n);
        }
        std::vector<QByteArray> parts;
        for (const QByteArray& jpeg : frames_)
            parts.push_back("--bench\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size())
                            + "\r\n\r\n" + jpeg + "\r\n");
        if (!sendAll("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=bench\r\n\r\n"))
            return;
        int64_t lastSendNs = 0;
        for (size_t i = 0; !stop_; ++i) {
            while (!stop_ && (hold_ || sent_ - framesDelivered.load() >= kFramesAhead + stallCredit.load())) {
                if (hold_ && !held_) {
                    sendAll("--bench\r\n");
                    held_ = true;
                }
                const timespec pause{0, 100'000};
                nanosleep(&pause, nullptr);
            }
            if (stop_)
                return;
            if (const int64_t pace = paceNs_.load(); pace > 0) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const int64_t at = std::max(lastSendNs + pace, int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
                const timespec until{time_t(at / 1'000'000'000), long(at % 1'000'000'000)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
                lastSendNs = at;
            }
            ++sent_;
            if (!sendAll(parts[i % parts.size()]))
                return;
        }
    }
    bool sendAll(const QByteArray& bytes)
    {
        for (qsizetype at = 0; at < bytes.size();) {
            const ssize_t n = send(client_, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    }

    std::vector<QByteArray> frames_;
    int listener_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false}, hold_{false}, held_{false};
    std::atomic<int64_t> sent_{0};
    std::atomic<int64_t> paceNs_{0};
    std::atomic<pid_t> tid_{0};
    clockid_t cpuClock_ = CLOCK_THREAD_CPUTIME_ID;
    std::thread thread_;
};

const std::vector<QByteArray>& benchFrames()
{
    static const std::vector<QByteArray> frames = makeFrames(8);
    return frames;
}

// One camera streaming into a driver whose stream the server subscribes to; kept for the whole run so
// every repetition sees the steady state.
class PathSession
{
public:
    PathSession() : camera_(benchFrames())
    {
        XMLModule::XMLRoot = CXML::Create(QStringLiteral("root"));
        Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
        XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
        CXMLRef record = CXML::Create(QStringLiteral("Camera"));
        id_ = 7'000'000'000.0 + getpid();
        record->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
        record->SetDoubleValue(QStringLiteral("UniqueID"), id_);
        record->SetDoubleValue(QStringLiteral("recUnitID0"), id_ + 1);
        record->SetStringValue(QStringLiteral("Name"), QStringLiteral("bench"));
        record->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        record->SetIntegervalue(QStringLiteral("Port"), camera_.Port());
        record->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
        record->SetBooleanValue(QStringLiteral("Enabled"), true);
        Globals::CamXML->InsertContainer(record);
        record_ = record;
        Globals::gStreamSubscribers.insert(id_);
        driver_ = std::static_pointer_cast<MJPEGSocket>(MJPEGGlobals::CreateMJPEGFromXML(record));
        QObject::connect(driver_.get(), &cCameraDriver::FrameProcessed, &loop_, [this] {
            ++frames_;
            framesDelivered.fetch_add(1);
            if (frames_ >= target_)
                loop_.quit();
        });
        // A road that takes no frame for 2 s lost one: the camera may send one more, and the loss shows
        // at the end as frames sent against delivered.
        watchdog_.setInterval(2000);
        QObject::connect(&watchdog_, &QTimer::timeout, &loop_, [this] {
            if (frames_ == framesAtLastLook_) {
                ++stalls;
                stallCredit.fetch_add(1);
            }
            framesAtLastLook_ = frames_;
        });
        // Warm up: connection, first frames, the export's first mapping, buffers at their steady size.
        Run(60);
    }
    ~PathSession()
    {
        driver_->Delete();
        Globals::gStreamSubscribers.erase(id_);
        shm_unlink(("/" + cSharedFrameExport::NameFor(id_).toUtf8()).constData());
    }
    // Runs the event loop until at least `count` more frames went down the road; the frames taken (a
    // read of the socket may carry several).
    int Run(int count)
    {
        frames_ = 0;
        framesAtLastLook_ = 0;
        target_ = count;
        watchdog_.start();
        while (frames_ < target_)
            loop_.exec();
        watchdog_.stop();
        return frames_;
    }
    CameraThread& Camera() { return camera_; }
    const CXMLRef& Record() const { return record_; }
    // Holds the camera and lets the road finish what was sent (at most 5 s); false if the camera did not stop.
    bool Drain()
    {
        if (!camera_.Hold())
            return false;
        frames_ = 0;
        target_ = int(camera_.FramesSent() - framesDelivered.load());
        if (target_ > 0) {
            QTimer deadline;
            deadline.setSingleShot(true);
            QObject::connect(&deadline, &QTimer::timeout, &loop_, [this] { loop_.quit(); });
            deadline.start(5000);
            loop_.exec();
        }
        return true;
    }

private:
    CameraThread camera_;
    CXMLRef record_;
    double id_ = 0;
    std::shared_ptr<MJPEGSocket> driver_;
    QEventLoop loop_;
    QTimer watchdog_;
    int frames_ = 0, target_ = 0, framesAtLastLook_ = 0;
};

PathSession& session()
{
    static PathSession s;
    return s;
}

// The bare decode: the same frames into packed RGB with one TurboJPEG handle, as a program doing
// nothing but decoding would.
class BareDecoder
{
public:
    BareDecoder() : decoder_(tjInitDecompress()), packed_(size_t(1280) * 720 * 3) {}
    ~BareDecoder() { tjDestroy(decoder_); }
    void Run(int count)
    {
        const auto& frames = benchFrames();
        for (int k = 0; k < count; ++k) {
            const QByteArray& jpeg = frames[next_++ % frames.size()];
            tjDecompress2(decoder_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                          (unsigned long)jpeg.size(), packed_.data(), 1280, 1280 * 3, 720, TJPF_RGB, 0);
            benchmark::DoNotOptimize(packed_.data());
        }
    }

private:
    tjhandle decoder_;
    std::vector<unsigned char> packed_;
    size_t next_ = 0;
};

struct Repetition
{
    double pathCPU = 0, mainCPU = 0, bareCPU = 0, pathBigBytes = 0, pathBigBlocks = 0, bareBigBytes = 0;
};
std::vector<Repetition> repetitions;

// One repetition: 300 frames down the road and 300 bare decodes, interleaved in slices of 20 so a
// change of the machine's load touches both alike. The path's CPU is the process's over the repetition
// less the camera thread's and the bare slices'; whatever other threads do while a bare slice runs
// (a decode of the next frame) is the path's. The camera stays at most two frames ahead, so the frames
// in flight at either end of a repetition are as many and the account holds.
void BM_FramePathAgainstDecode(benchmark::State& state)
{
    PathSession& path = session();
    CameraThread& camera = path.Camera();
    static BareDecoder bare;
    bare.Run(20);
    for (auto _ : state) {
        Repetition r;
        int pathFrames = 0, bareFrames = 0;
        double mainCPU = 0, bareCPU = 0;
        AllocationCount pathAlloc, bareAlloc;
        {
            const PathAllocationWindow pathWindow(pathAlloc);
            const double process0 = BenchClock::ProcessCPU(), camera0 = camera.CPUSeconds();
            while (pathFrames < 300) {
                {
                    const double cpu0 = BenchClock::ThreadCPU();
                    pathFrames += path.Run(20);
                    mainCPU += BenchClock::ThreadCPU() - cpu0;
                }
                {
                    const OwnAllocationWindow bareWindow(bareAlloc);
                    const double cpu0 = BenchClock::ThreadCPU();
                    bare.Run(20);
                    bareCPU += BenchClock::ThreadCPU() - cpu0;
                    bareFrames += 20;
                }
            }
            const double process = BenchClock::ProcessCPU() - process0, cameraCPU = camera.CPUSeconds() - camera0;
            r.pathCPU = (process - cameraCPU - bareCPU) / pathFrames;
        }
        r.mainCPU = mainCPU / pathFrames;
        r.bareCPU = bareCPU / bareFrames;
        r.pathBigBytes = double(pathAlloc.bigBytes) / pathFrames;
        r.pathBigBlocks = double(pathAlloc.bigBlocks) / pathFrames;
        r.bareBigBytes = double(bareAlloc.bigBytes) / bareFrames;
        repetitions.push_back(r);
        state.counters["path_ms"] = r.pathCPU * 1e3;
        state.counters["main_ms"] = r.mainCPU * 1e3;
        state.counters["decode_ms"] = r.bareCPU * 1e3;
        state.counters["ratio"] = r.pathCPU / r.bareCPU;
        state.counters["big_alloc_B"] = r.pathBigBytes;
    }
}

// Main-thread CPU per frame, every filter on against none, 100 frames each in interleaved slices of 20.
// Adjusted frames come at the helper's pace; unadjusted ones are taken both at that same pace (what the
// target compares: a camera's frames arrive spaced, and a frame right after the last finds the caches
// warm) and back to back.
struct AdjustedRun
{
    double adjusted = 0, plainPaced = 0, plainBackToBack = 0; // seconds per frame
};
std::vector<AdjustedRun> adjustedRuns;

void BM_AdjustedAgainstPlain(benchmark::State& state)
{
    PathSession& path = session();
    static const bool helperUp = [] {
        qputenv("ORLAMERE_PRISMEL_REGION", "orlamere-framepath-" + QByteArray::number(getpid()));
        PictureManipulation::HelperPathOverride = QStringLiteral(ORLAMERE_BINARY_DIR "/prismel");
        PictureManipulation::setupCoreImage();
        TessavaneTargetModule::TessavaneIsLocalConnection = false;
        return bool(PictureManipulation::CIDataMapping);
    }();
    if (!helperUp) {
        state.SkipWithError("the helper did not start");
        return;
    }
    SetEveryFilter(path.Record(), true);
    path.Run(20);
    const auto slice = [&](double& cpu, double* wall = nullptr) {
        QElapsedTimer clock;
        clock.start();
        const double cpu0 = BenchClock::ThreadCPU();
        const int frames = path.Run(20);
        cpu += BenchClock::ThreadCPU() - cpu0;
        if (wall)
            *wall = double(clock.nsecsElapsed()) / frames;
        return frames;
    };
    for (auto _ : state) {
        double adjusted = 0, paced = 0, backToBack = 0, pace = 0;
        int adjustedFrames = 0, pacedFrames = 0, backToBackFrames = 0;
        while (adjustedFrames < 100) {
            SetEveryFilter(path.Record(), true);
            path.Run(2); // frames sent before the switch
            adjustedFrames += slice(adjusted, &pace);
            SetEveryFilter(path.Record(), false);
            path.Camera().SetPace(int64_t(pace));
            path.Run(2);
            pacedFrames += slice(paced);
            path.Camera().SetPace(0);
            path.Run(2);
            backToBackFrames += slice(backToBack);
        }
        adjustedRuns.push_back({adjusted / adjustedFrames, paced / pacedFrames, backToBack / backToBackFrames});
        state.counters["adjusted_main_ms"] = adjusted / adjustedFrames * 1e3;
        state.counters["plain_paced_main_ms"] = paced / pacedFrames * 1e3;
        state.counters["plain_main_ms"] = backToBack / backToBackFrames * 1e3;
    }
    SetEveryFilter(path.Record(), false);
}

// System calls of the path per frame: strace counts those of every thread of the process but the
// camera's (one -p each, as /proc/self/task lists them then) over a stretch of frames. Tracing slows the
// path, not the count.
struct SyscallFigures
{
    bool measured = false;
    QString why;
    int frames = 0, threads = 0, threadsStartedUntraced = 0;
    std::vector<std::pair<QString, long>> calls; // name, count
};
SyscallFigures syscalls;

std::vector<pid_t> processThreads()
{
    std::vector<pid_t> tids;
    for (const QString& entry : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        tids.push_back(pid_t(entry.toInt()));
    return tids;
}

pid_t tracerOf(pid_t tid)
{
    QFile f(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = f.readAll();
    const qsizetype at = text.indexOf("TracerPid:");
    return at < 0 ? 0 : pid_t(text.mid(at + 10, 16).trimmed().split('\n').first().toInt());
}

void countSyscalls()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        syscalls.why = QStringLiteral("strace not installed");
        return;
    }
    PathSession& path = session();
    // Frames down the road first, so threads started on demand (decoding workers) exist when listed.
    path.Run(20);
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const QString out = QDir::tempPath() + QStringLiteral("/framepath-syscalls-%1.txt").arg(getpid());
    const pid_t camera = path.Camera().ThreadID();
    std::vector<pid_t> traced = processThreads();
    std::erase(traced, camera);
    syscalls.threads = int(traced.size());
    // The tracer's arguments are built before fork: the child of a threaded process only execs.
    std::vector<QByteArray> args{strace.toLocal8Bit(), "-c", "-q", "-o", out.toLocal8Bit()};
    for (const pid_t tid : traced) {
        args.emplace_back("-p");
        args.push_back(QByteArray::number(tid));
    }
    std::vector<char*> argv;
    for (QByteArray& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t tracer = fork();
    if (tracer == 0) {
        execv(argv.front(), argv.data());
        _exit(127);
    }
    // Wait until the tracer holds every one of them.
    for (int i = 0; i < 500; ++i) {
        if (std::all_of(traced.begin(), traced.end(), [&](pid_t tid) { return tracerOf(tid) == tracer; }))
            break;
        usleep(10'000);
    }
    syscalls.frames = path.Run(200);
    for (const pid_t tid : processThreads())
        if (tid != camera && std::find(traced.begin(), traced.end(), tid) == traced.end())
            ++syscalls.threadsStartedUntraced;
    kill(tracer, SIGINT);
    int wstatus = 0;
    waitpid(tracer, &wstatus, 0);
    QFile report(out);
    if (!report.open(QIODevice::ReadOnly)) {
        syscalls.why = QStringLiteral("no strace report");
        return;
    }
    // "% time  seconds  usecs/call  calls  errors  syscall" rows; the total row and rules skipped.
    for (const QByteArray& line : report.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        if (cols.size() < 5 || cols.first().startsWith('-') || cols.first() == "%" || cols.last() == "total")
            continue;
        bool ok = false;
        const long calls = cols[3].toLong(&ok);
        if (ok)
            syscalls.calls.emplace_back(QString::fromLatin1(cols.last()), calls);
    }
    report.remove();
    syscalls.measured = true;
}

double cut100k = 0, cut4m = 0;

// Every frame the camera sent must have gone down the road: the camera is held and the road drained.
struct DeliveryFigures
{
    bool checked = false, held = false;
    int64_t sent = 0, delivered = 0;
};
DeliveryFigures delivery;

void checkDelivery()
{
    PathSession& path = session();
    delivery.held = path.Drain();
    delivery.sent = path.Camera().FramesSent();
    delivery.delivered = framesDelivered.load();
    delivery.checked = true;
}

// One stream of parts of the given body size, received in 64 KiB reads as a socket would hand them.
void BM_Cut(benchmark::State& state)
{
    const qsizetype bodySize = state.range(0);
    QByteArray body(bodySize, Qt::Uninitialized);
    std::mt19937 rng(1);
    for (char& c : body)
        c = char(rng());
    const QByteArray part = "--bench\r\nContent-Type: image/jpeg\r\n\r\n" + body + "\r\n";
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=bench\r\n\r\n";
    QByteArray stream;
    while (stream.size() < 32 * 1024 * 1024)
        stream += part;

    // One long-lived connection, as a camera's: the steady state, not the first frame's buffer growth.
    cMJPEGStreamParser parser;
    parser.Reset();
    parser.Feed(head.constData(), head.size());
    int64_t bytes = 0, parts = 0;
    const double cpu0 = BenchClock::ThreadCPU();
    for (auto _ : state) {
        for (qsizetype at = 0; at < stream.size(); at += 65536) {
            parser.Feed(stream.constData() + at, std::min<qsizetype>(65536, stream.size() - at));
            QByteArrayView view;
            while (parser.NextPart(view)) {
                benchmark::DoNotOptimize(view.data());
                ++parts;
            }
        }
        bytes += stream.size();
    }
    const double perMB = (BenchClock::ThreadCPU() - cpu0) / (double(bytes) / 1e6);
    (bodySize > 1'000'000 ? cut4m : cut100k) = perMB;
    state.SetBytesProcessed(bytes);
    state.counters["cpu_us_per_MB"] = perMB * 1e6;
}


int repetitionCount()
{
    const int n = qEnvironmentVariableIntValue("FRAMEPATH_REPETITIONS");
    return n >= 5 ? n : 7;
}

struct Spread
{
    double min, median, max;
};

Spread spread(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

void printFigures()
{
    if (!repetitions.empty()) {
        std::vector<double> path, main, bare, ratio, mainRatio, big, blocks, bareBig;
        for (const Repetition& r : repetitions) {
            path.push_back(r.pathCPU * 1e3);
            main.push_back(r.mainCPU * 1e3);
            bare.push_back(r.bareCPU * 1e3);
            ratio.push_back(r.pathCPU / r.bareCPU);
            mainRatio.push_back(r.mainCPU / r.bareCPU);
            big.push_back(r.pathBigBytes);
            blocks.push_back(r.pathBigBlocks);
            bareBig.push_back(r.bareBigBytes);
        }
        std::printf("\nframe path, 1280 x 720, %zu repetitions of 300 frames (min / median / max):\n", repetitions.size());
        const auto row = [](const char* what, const std::vector<double>& v, const char* format) {
            const Spread s = spread(v);
            std::printf("  %-62s", what);
            std::printf(format, s.min);
            std::printf(" / ");
            std::printf(format, s.median);
            std::printf(" / ");
            std::printf(format, s.max);
            std::printf("\n");
        };
        row("path, CPU ms per frame (all threads but the camera's)", path, "%.3f");
        row("path, main (GUI) thread CPU ms per frame", main, "%.3f");
        row("bare TurboJPEG decode, thread CPU ms per frame", bare, "%.3f");
        row("ratio path / bare (target: median <= 1.10)", ratio, "%.3f");
        row("ratio main thread / bare", mainRatio, "%.3f");
        row("path, bytes in blocks > 64 KiB per frame (target: 0)", big, "%.0f");
        row("path, blocks > 64 KiB per frame", blocks, "%.2f");
        row("bare decode, bytes in blocks > 64 KiB per frame", bareBig, "%.0f");
    }
    if (syscalls.measured) {
        long total = 0;
        for (const auto& [name, calls] : syscalls.calls)
            total += calls;
        std::printf("system calls per frame, every thread but the camera's (%d traced; strace -c over %d frames; "
                    "target: only the socket reads): %.2f\n",
                    syscalls.threads, syscalls.frames, double(total) / syscalls.frames);
        if (syscalls.threadsStartedUntraced > 0)
            std::printf("WARNING: %d threads started while tracing were not traced\n", syscalls.threadsStartedUntraced);
        auto sorted = syscalls.calls;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [name, calls] : sorted)
            std::printf("  %-16s %.3f\n", name.toLatin1().constData(), double(calls) / syscalls.frames);
    } else {
        std::printf("system calls: not counted (%s)\n", syscalls.why.toLatin1().constData());
    }
    if (delivery.checked) {
        std::printf("frames sent by the camera: %lld, delivered down the road: %lld\n", (long long)delivery.sent,
                    (long long)delivery.delivered);
        if (!delivery.held)
            std::printf("WARNING: the camera did not stop; sent and delivered may not compare\n");
        else if (delivery.sent != delivery.delivered || stalls > 0)
            std::printf("WARNING: %lld frames sent were not delivered (%d stalls of the road)\n",
                        (long long)(delivery.sent - delivery.delivered), stalls.load());
    }
    if (!adjustedRuns.empty()) {
        std::vector<double> adjusted, paced, backToBack, ratioPaced, ratioBackToBack;
        for (const AdjustedRun& run : adjustedRuns) {
            adjusted.push_back(run.adjusted * 1e3);
            paced.push_back(run.plainPaced * 1e3);
            backToBack.push_back(run.plainBackToBack * 1e3);
            ratioPaced.push_back(run.adjusted / run.plainPaced);
            ratioBackToBack.push_back(run.adjusted / run.plainBackToBack);
        }
        const Spread a = spread(adjusted), p = spread(paced), b = spread(backToBack), rp = spread(ratioPaced),
                     rb = spread(ratioBackToBack);
        std::printf("main thread CPU ms per frame (min / median / max of %zu): every filter on %.3f / %.3f / %.3f, "
                    "none at the same pace %.3f / %.3f / %.3f, none back to back %.3f / %.3f / %.3f\n",
                    adjustedRuns.size(), a.min, a.median, a.max, p.min, p.median, p.max, b.min, b.median, b.max);
        std::printf("  ratio at the same pace %.2f / %.2f / %.2f (target: <= 2); back to back %.2f / %.2f / %.2f\n",
                    rp.min, rp.median, rp.max, rb.min, rb.median, rb.max);
    }
    if (cut100k > 0 && cut4m > 0)
        std::printf("cutting: %.1f us/MB with 100 KB frames, %.1f us/MB with 4 MB frames; ratio %.3f (target within 20%%)\n",
                    cut100k * 1e6, cut4m * 1e6, cut4m / cut100k);
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("FramePathAgainstDecode", BM_FramePathAgainstDecode)
        ->Iterations(1)
        ->Repetitions(repetitionCount())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AdjustedAgainstPlain", BM_AdjustedAgainstPlain)
        ->Iterations(1)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Cut", BM_Cut)->Arg(100 * 1000)->Arg(4 * 1000 * 1000)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!repetitions.empty()) {
        countSyscalls();
        checkDelivery();
    }
    printFigures();
    PictureManipulation::shutdownHelper();
    PictureManipulation::Release();
    return 0;
}
