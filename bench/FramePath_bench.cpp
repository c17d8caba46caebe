// The frame path over loopback: a camera thread pushes pre-encoded 1280 x 720 JPEGs as fast as the
// driver takes them; the server subscribes, so every frame is cut, decoded once and exported. Compared
// with a bare TurboJPEG decode into packed RGB of the same frames. Also the cost per megabyte of cutting
// 4 MB frames against 100 KB frames.
#include "app/Globals.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/mjpeg/MJPEGGlobals.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/mjpeg/MJPEGStreamParser.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <random>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

struct Figures
{
    double pathCPU = 0, pathFPS = 0, bareCPU = 0, bareThenPackCPU = 0, cut100k = 0, cut4m = 0;
} figures;

void BM_FramePath(benchmark::State& state)
{
    CameraThread camera(benchFrames());
    XMLModule::XMLRoot = CXML::Create(QStringLiteral("root"));
    Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
    XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    const double id = 7'000'000'000.0 + getpid();
    record->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
    record->SetDoubleValue(QStringLiteral("UniqueID"), id);
    record->SetDoubleValue(QStringLiteral("recUnitID0"), id + 1);
    record->SetStringValue(QStringLiteral("Name"), QStringLiteral("bench"));
    record->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    record->SetIntegervalue(QStringLiteral("Port"), camera.Port());
    record->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
    record->SetBooleanValue(QStringLiteral("Enabled"), true);
    Globals::CamXML->InsertContainer(record);
    Globals::gStreamSubscribers.insert(id);

    const auto driver = std::static_pointer_cast<MJPEGSocket>(MJPEGGlobals::CreateMJPEGFromXML(record));
    int frames = 0;
    QEventLoop loop;
    QObject::connect(driver.get(), &cCameraDriver::FrameProcessed, &loop, [&] {
        ++frames;
        loop.quit();
    });
    // Warm up: connection, first frames, the export's first mapping.
    while (frames < 10)
        loop.exec();

    // One iteration takes 300 frames (a read of the socket may carry several).
    frames = 0;
    const double cpu0 = threadCPUSeconds(), wall0 = wallSeconds();
    for (auto _ : state) {
        while (frames < 300)
            loop.exec();
    }
    const double cpu = threadCPUSeconds() - cpu0, wall = wallSeconds() - wall0;
    figures.pathCPU = cpu / frames;
    figures.pathFPS = frames / wall;
    state.counters["fps"] = figures.pathFPS;
    state.counters["thread_cpu_ms_per_frame"] = figures.pathCPU * 1e3;

    driver->Delete();
    Globals::gStreamSubscribers.erase(id);
    shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData());
}

void BM_BareDecode(benchmark::State& state)
{
    const auto& frames = benchFrames();
    tjhandle decoder = tjInitDecompress();
    std::vector<unsigned char> packed(size_t(1280) * 720 * 3);
    size_t i = 0;
    const double cpu0 = threadCPUSeconds();
    int64_t count = 0;
    for (auto _ : state) {
        const QByteArray& jpeg = frames[i++ % frames.size()];
        tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size(),
                      packed.data(), 1280, 1280 * 3, 720, TJPF_RGB, 0);
        benchmark::DoNotOptimize(packed.data());
        ++count;
    }
    figures.bareCPU = (threadCPUSeconds() - cpu0) / double(count);
    state.counters["thread_cpu_ms_per_frame"] = figures.bareCPU * 1e3;
    tjDestroy(decoder);
}

// The same decode into a picture of its own, then the rows copied into a packed buffer (as an export does).
void BM_BareDecodeThenPack(benchmark::State& state)
{
    const auto& frames = benchFrames();
    tjhandle decoder = tjInitDecompress();
    QImage picture(1280, 720, QImage::Format_RGB888);
    std::vector<unsigned char> packed(size_t(1280) * 720 * 3);
    size_t i = 0;
    const double cpu0 = threadCPUSeconds();
    int64_t count = 0;
    for (auto _ : state) {
        const QByteArray& jpeg = frames[i++ % frames.size()];
        tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size(),
                      picture.bits(), 1280, int(picture.bytesPerLine()), 720, TJPF_RGB, 0);
        for (int y = 0; y < 720; ++y)
            std::memcpy(packed.data() + size_t(y) * 3840, picture.constScanLine(y), 3840);
        benchmark::DoNotOptimize(packed.data());
        ++count;
    }
    figures.bareThenPackCPU = (threadCPUSeconds() - cpu0) / double(count);
    state.counters["thread_cpu_ms_per_frame"] = figures.bareThenPackCPU * 1e3;
    tjDestroy(decoder);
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
    (bodySize > 1'000'000 ? figures.cut4m : figures.cut100k) = perMB;
    state.SetBytesProcessed(bytes);
    state.counters["cpu_us_per_MB"] = perMB * 1e6;
}

} // namespace

BENCHMARK(BM_FramePath)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecodeThenPack)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cut)->Arg(100 * 1000)->Arg(4 * 1000 * 1000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.pathCPU > 0 && figures.bareCPU > 0)
        std::printf("\nframe path: %.1f frames/s, %.3f ms thread CPU per frame; bare decode + RGB pack: %.3f ms; "
                    "ratio %.3f (target <= 1.15)\n",
                    figures.pathFPS, figures.pathCPU * 1e3, figures.bareCPU * 1e3, figures.pathCPU / figures.bareCPU);
    if (figures.pathCPU > 0 && figures.bareThenPackCPU > 0)
        std::printf("(decode into a picture, then rows copied into a packed buffer: %.3f ms; ratio %.3f)\n",
                    figures.bareThenPackCPU * 1e3, figures.pathCPU / figures.bareThenPackCPU);
    if (figures.cut100k > 0 && figures.cut4m > 0)
        std::printf("cutting: %.1f us/MB with 100 KB frames, %.1f us/MB with 4 MB frames; ratio %.3f (target within 20%%)\n",
                    figures.cut100k * 1e6, figures.cut4m * 1e6, figures.cut4m / figures.cut100k);
    return 0;
}
