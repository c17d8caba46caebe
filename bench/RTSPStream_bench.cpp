// The RTSP driver's cost against the decode it cannot avoid: one 1280 x 720 H.264 stream at 25 frames a
// second from GStreamer's RTSP server, a camera subscribed at "FPS" 5 (every packet decoded, five pictures
// a second converted and exported), and `ffmpeg -rtsp_transport tcp -i URL -f null -` on the same stream
// at the same time. Both are measured as processor time per second of wall time over the same window.
#include "app/Globals.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr double kWindowSeconds = 20;

double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double processCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double mainThreadCPUSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// User plus system time of another process, from /proc; -1 when it cannot be read.
double childCPUSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Runs the event loop, sleeping while there is nothing to do (as the program's own loop does).
void runEvents(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct Figures
{
    double driver = 0, driverMain = 0, ffmpeg = 0, pictures = 0;
} figures;

void BM_RTSPDriverVersusFFmpeg(benchmark::State& state)
{
    const QString script = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../tests/fixtures/RTSPTestServer.py";
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral("/usr/bin/python3"), {script, "--width", "1280", "--height", "720", "--fps", "25",
                                                      "--preset", "veryfast"});
    server.waitForStarted(10000);
    QByteArray out;
    QDeadlineTimer started(20000);
    while (!out.contains('\n') && !started.hasExpired() && server.state() == QProcess::Running) {
        server.waitForReadyRead(200);
        out += server.readAllStandardOutput();
    }
    if (!out.startsWith("PORT ")) {
        state.SkipWithError("the RTSP server did not start");
        return;
    }
    const QString url = QStringLiteral("rtsp://127.0.0.1:%1/h264").arg(out.mid(5).trimmed().toInt());

    XMLModule::XMLRoot = CXML::Create(QStringLiteral("root"));
    Globals::CamXML = CXML::Create(QStringLiteral("Cameras"));
    XMLModule::XMLRoot->InsertContainer(Globals::CamXML);
    CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    const double id = 8'000'000'000.0 + getpid();
    record->SetStringValue(QStringLiteral("Type"), QStringLiteral("RTSP"));
    record->SetDoubleValue(QStringLiteral("UniqueID"), id);
    record->SetDoubleValue(QStringLiteral("recUnitID0"), id + 1);
    record->SetStringValue(QStringLiteral("Name"), QStringLiteral("bench"));
    record->SetStringValue(QStringLiteral("Path"), url);
    record->SetDoubleValue(QStringLiteral("FPS"), 5);
    record->SetBooleanValue(QStringLiteral("Enabled"), true);
    Globals::CamXML->InsertContainer(record);
    Globals::gStreamSubscribers.insert(id);
    const auto camera = std::static_pointer_cast<RTSPSocket>(RTSPGlobals::CreateRTSPFromXML(record));
    int pictures = 0;
    QObject::connect(camera.get(), &cCameraDriver::FrameProcessed, camera.get(), [&] {
        if (!camera->CurrentImage.isNull())
            ++pictures;
    });

    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-nostats", "-rtsp_transport", "tcp",
                                            "-i", url, "-f", "null", "-"});
    if (!ffmpeg.waitForStarted(5000)) {
        state.SkipWithError("ffmpeg did not start");
        return;
    }
    // Warm up: both connected and decoding, the export mapped.
    QDeadlineTimer warm(30000);
    while (!warm.hasExpired() && pictures < 10)
        runEvents(0.2);
    runEvents(3);

    for (auto _ : state) {
        pictures = 0;
        const double wall0 = wallSeconds(), cpu0 = processCPUSeconds(), main0 = mainThreadCPUSeconds();
        const double peer0 = childCPUSeconds(ffmpeg.processId());
        runEvents(kWindowSeconds);
        const double wall = wallSeconds() - wall0;
        figures.driver = (processCPUSeconds() - cpu0) / wall;
        figures.driverMain = (mainThreadCPUSeconds() - main0) / wall;
        figures.ffmpeg = (childCPUSeconds(ffmpeg.processId()) - peer0) / wall;
        figures.pictures = pictures / wall;
    }
    state.counters["driver_cpu_per_s"] = figures.driver;
    state.counters["ffmpeg_cpu_per_s"] = figures.ffmpeg;
    state.counters["pictures_per_s"] = figures.pictures;

    ffmpeg.kill();
    ffmpeg.waitForFinished();
    camera->Delete();
    Globals::gStreamSubscribers.erase(id);
    shm_unlink(("/" + cSharedFrameExport::NameFor(id).toUtf8()).constData());
    server.kill();
    server.waitForFinished();
}

} // namespace

BENCHMARK(BM_RTSPDriverVersusFFmpeg)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (figures.driver > 0 && figures.ffmpeg > 0)
        std::printf("\nRTSP 1280x720 H.264 25 fps, camera at 5 fps: driver %.3f CPU s/s (main thread %.3f, %.1f "
                    "pictures/s exported); ffmpeg -f null %.3f CPU s/s; ratio %.3f (target <= 1.1)\n",
                    figures.driver, figures.driverMain, figures.pictures, figures.ffmpeg,
                    figures.driver / figures.ffmpeg);
    return 0;
}
