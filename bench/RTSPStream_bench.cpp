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

#include "BenchClock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr double kWindowSeconds = 20;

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
        const double wall0 = BenchClock::Wall(), cpu0 = BenchClock::ProcessCPU(), main0 = BenchClock::ThreadCPU();
        const double peer0 = BenchClock::ProcessCPU(ffmpeg.processId());
        runEvents(kWindowSeconds);
        const double wall = BenchClock::Wall() - wall0;
        figures.driver = (BenchClock::ProcessCPU() - cpu0) / wall;
        figures.driverMain = (BenchClock::ThreadCPU() - main0) / wall;
        figures.ffmpeg = (BenchClock::ProcessCPU(ffmpeg.processId()) - peer0) / wall;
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
