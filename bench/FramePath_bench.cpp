// The frame path over loopback: a camera thread pushes pre-encoded 1280 x 720 JPEGs as fast as the
// driver takes them; the server subscribes, so every frame is received, cut, decoded once and exported.
// Each repetition sets the road's thread CPU per frame against a bare TurboJPEG decode into packed RGB of
// the same frames, interleaved in the same run; it also counts the bytes the road allocates in blocks
// over 64 KiB (a malloc in front of the C library's) and, once, the road's system calls per frame
// (strace attached to this thread). Also the cost per megabyte of cutting 4 MB frames against 100 KB
// frames. FRAMEPATH_REPETITIONS sets the repetitions (at least 5; 7 by default).
#include "app/Globals.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/mjpeg/MJPEGGlobals.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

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
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Allocations in blocks over 64 KiB, counted on this thread while a window is open. The program's own
// malloc family stands in front of the C library's, so C++, Qt and TurboJPEG allocations all pass here.
struct AllocationCount
{
    int64_t bigBytes = 0, bigBlocks = 0;
};
thread_local AllocationCount* countingInto = nullptr;
constexpr size_t kBigBlock = 64 * 1024;

inline void noteAllocation(size_t size)
{
    if (size > kBigBlock && countingInto) {
        countingInto->bigBytes += int64_t(size);
        ++countingInto->bigBlocks;
    }
}

class AllocationWindow
{
public:
    explicit AllocationWindow(AllocationCount& count) { countingInto = &count; }
    ~AllocationWindow() { countingInto = nullptr; }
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


double threadCPUSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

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

// A camera on 127.0.0.1 in a thread of its own: answers the request, then writes parts without pause.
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

private:
    void run()
    {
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
        for (size_t i = 0; !stop_; ++i)
            if (!sendAll(parts[i % parts.size()]))
                return;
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
    std::atomic<bool> stop_{false};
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
        Globals::gStreamSubscribers.insert(id_);
        driver_ = std::static_pointer_cast<MJPEGSocket>(MJPEGGlobals::CreateMJPEGFromXML(record));
        QObject::connect(driver_.get(), &cCameraDriver::FrameProcessed, &loop_, [this] {
            ++frames_;
            if (frames_ >= target_)
                loop_.quit();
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
        target_ = count;
        while (frames_ < target_)
            loop_.exec();
        return frames_;
    }

private:
    CameraThread camera_;
    double id_ = 0;
    std::shared_ptr<MJPEGSocket> driver_;
    QEventLoop loop_;
    int frames_ = 0, target_ = 0;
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
    double pathCPU = 0, bareCPU = 0, pathBigBytes = 0, bareBigBytes = 0, pathBigBlocks = 0;
};
std::vector<Repetition> repetitions;

// One repetition: 300 frames down the road and 300 bare decodes, interleaved in slices of 20 so a
// change of the machine's load touches both alike.
void BM_FramePathAgainstDecode(benchmark::State& state)
{
    PathSession& path = session();
    static BareDecoder bare;
    bare.Run(20);
    for (auto _ : state) {
        Repetition r;
        int pathFrames = 0, bareFrames = 0;
        double pathCPU = 0, bareCPU = 0;
        AllocationCount pathAlloc, bareAlloc;
        while (pathFrames < 300) {
            {
                const AllocationWindow window(pathAlloc);
                const double cpu0 = threadCPUSeconds();
                pathFrames += path.Run(20);
                pathCPU += threadCPUSeconds() - cpu0;
            }
            {
                const AllocationWindow window(bareAlloc);
                const double cpu0 = threadCPUSeconds();
                bare.Run(20);
                bareCPU += threadCPUSeconds() - cpu0;
                bareFrames += 20;
            }
        }
        r.pathCPU = pathCPU / pathFrames;
        r.bareCPU = bareCPU / bareFrames;
        r.pathBigBytes = double(pathAlloc.bigBytes) / pathFrames;
        r.pathBigBlocks = double(pathAlloc.bigBlocks) / pathFrames;
        r.bareBigBytes = double(bareAlloc.bigBytes) / bareFrames;
        repetitions.push_back(r);
        state.counters["path_ms"] = r.pathCPU * 1e3;
        state.counters["decode_ms"] = r.bareCPU * 1e3;
        state.counters["ratio"] = r.pathCPU / r.bareCPU;
        state.counters["big_alloc_B"] = r.pathBigBytes;
    }
}

// System calls of the road per frame: strace counts those of this thread (the road's; the camera has a
// thread of its own) over a stretch of frames. Tracing slows the road, not the count.
struct SyscallFigures
{
    bool measured = false;
    QString why;
    int frames = 0;
    std::vector<std::pair<QString, long>> calls; // name, count
};
SyscallFigures syscalls;

void countSyscalls()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty()) {
        syscalls.why = QStringLiteral("strace not installed");
        return;
    }
    PathSession& path = session();
    path.Run(20);
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const QString out = QDir::tempPath() + QStringLiteral("/framepath-syscalls-%1.txt").arg(getpid());
    const pid_t tid = pid_t(syscall(SYS_gettid));
    const pid_t tracer = fork();
    if (tracer == 0) {
        const QByteArray exe = strace.toLocal8Bit(), file = out.toLocal8Bit(), target = QByteArray::number(tid);
        execl(exe.constData(), "strace", "-c", "-q", "-o", file.constData(), "-p", target.constData(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the tracer holds this thread.
    const QString status = QStringLiteral("/proc/self/task/%1/status").arg(tid);
    for (int i = 0; i < 500; ++i) {
        QFile f(status);
        f.open(QIODevice::ReadOnly);
        const QByteArray text = f.readAll();
        const qsizetype at = text.indexOf("TracerPid:");
        if (at >= 0 && text.mid(at + 10, 16).trimmed().split('\n').first().toInt() == tracer)
            break;
        usleep(10'000);
    }
    syscalls.frames = path.Run(200);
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
    const double cpu0 = threadCPUSeconds();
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
    const double perMB = (threadCPUSeconds() - cpu0) / (double(bytes) / 1e6);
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
        std::vector<double> path, bare, ratio, big, blocks, bareBig;
        for (const Repetition& r : repetitions) {
            path.push_back(r.pathCPU * 1e3);
            bare.push_back(r.bareCPU * 1e3);
            ratio.push_back(r.pathCPU / r.bareCPU);
            big.push_back(r.pathBigBytes);
            blocks.push_back(r.pathBigBlocks);
            bareBig.push_back(r.bareBigBytes);
        }
        std::printf("\nframe path, 1280 x 720, %zu repetitions of 300 frames (min / median / max):\n", repetitions.size());
        const auto row = [](const char* what, const std::vector<double>& v, const char* format) {
            const Spread s = spread(v);
            std::printf("  %-50s", what);
            std::printf(format, s.min);
            std::printf(" / ");
            std::printf(format, s.median);
            std::printf(" / ");
            std::printf(format, s.max);
            std::printf("\n");
        };
        row("path, thread CPU ms per frame", path, "%.3f");
        row("bare TurboJPEG decode, thread CPU ms per frame", bare, "%.3f");
        row("ratio (target: median <= 1.10)", ratio, "%.3f");
        row("path, bytes in blocks > 64 KiB per frame", big, "%.0f");
        row("path, blocks > 64 KiB per frame", blocks, "%.2f");
        row("bare decode, bytes in blocks > 64 KiB per frame", bareBig, "%.0f");
    }
    if (syscalls.measured) {
        long total = 0;
        for (const auto& [name, calls] : syscalls.calls)
            total += calls;
        std::printf("system calls of the road's thread per frame (strace -c over %d frames): %.2f\n", syscalls.frames,
                    double(total) / syscalls.frames);
        auto sorted = syscalls.calls;
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [name, calls] : sorted)
            std::printf("  %-16s %.3f\n", name.toLatin1().constData(), double(calls) / syscalls.frames);
    } else {
        std::printf("system calls: not counted (%s)\n", syscalls.why.toLatin1().constData());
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
    benchmark::RegisterBenchmark("Cut", BM_Cut)->Arg(100 * 1000)->Arg(4 * 1000 * 1000)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!repetitions.empty())
        countSyscalls();
    printFigures();
    return 0;
}
