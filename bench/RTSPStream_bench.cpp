// The whole program's cost on an RTSP stream against the decode it cannot avoid: GStreamer's RTSP server
// serves one 1280 x 720 H.264 stream at 25 frames a second; the built program runs in a sandbox with one RTSP
// camera on it at "FPS" 5 (every packet decoded, five frames a second down the road), a stand-in server
// subscribed to the stream (every frame exported and noticed); `ffmpeg -rtsp_transport tcp -i URL -f null -`
// reads the same stream at the same time. Both are measured as processor time per second of wall time over
// the same window (the same frames of the stream, so also per frame), from /proc: the whole program (GStreamer's
// RTSP client threads included), and apart its RTSP movie's decoding threads (the worker and the decoder's slice
// threads it starts, named "RTSP movie") and its main thread. Prints each run's figures and the ratios
// program / ffmpeg (target at most 1.1) and movie threads / ffmpeg, then min / median / max over the runs
// with the load average.
// RTSP_ADJUSTED=1 measures instead the rate of an adjusted 4K camera: the server serves 3840 x 2160 H.264 at
// 10 fps, the camera at "FPS" 10 with "Flip Vertically" and a "small" caption, subscribed, alone, no ffmpeg
// beside it. Its figure is the frames noticed a second (a frame the helper's queue could not take in time
// is dropped in its lane and never noticed), with the CPU of the "picture helper" thread (per frame noticed),
// of Prismel and of the main thread, and the program's resident memory at the end. Target: at least 9.5
// frames a second on a quiet machine.
// RTSP_SIZES=1 measures instead the conversions of two RTSP cameras of different sizes taking turns on one
// thread (3840 x 2160 and 1920 x 1080, decoded pictures made here): milliseconds a pair of packed RGB
// conversions against each size converted alone, and a 3840 x 2160 picture's RGBA rows for the helper.
// RTSP_TICKS=1 measures instead whether every tick counts: a plain 640 x 480 camera at "FPS" 5, subscribed,
// against streams of 10, 5, 1 and 0.5 pictures a second (one server each); its figure is the frames noticed
// a second over the window, at least 4.9 for each while the stream is healthy. Each run first gives the time
// from the subscription (the camera just switched on) to the first picture's notice, and the frames noticed
// a second over the first window from the subscription (RTSP_SECONDS, default 15); then, as the peer's
// figure, the time FFmpeg's own program takes from its start to its first picture of the same stream.
// RTSP_RUNS (default 3), RTSP_SECONDS (default 20), RTSP_FPS (the camera's "FPS", default 5; 10 adjusted),
// RTSP_LOG (the program's standard error, default none); RTSP_PID_FILE: the program's and ffmpeg's process
// IDs are written there, one a line, when each window starts (to profile them from outside); ORLAMERE_PROGRAM:
// another build's program to run (its own Prismel beside it), for figures of an earlier commit.
#include "BenchClock.h"
#include "ProgramSandbox.h"
#include "drivers/rtsp/RTSPFrameExtractor.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/ScalerCalls.h"
#include "fixtures/TestWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <vector>


namespace {

// The name the RTSP movie gives its worker; the decoder's slice threads inherit it.
const QByteArray kMovieThreads = "RTSP movie";
constexpr int kStreamFps = 25;

struct Threads
{
    double main = 0, movie = 0, helper = 0; // helper: the "picture helper" thread
};

const QByteArray kHelperThread = "picture helper";

// CPU of the main thread and of the movie's threads of another process so far.
Threads threadCPU(long long pid)
{
    Threads t;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + '/' + tid + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const double cpu = BenchClock::ThreadCPU(pid, tid.toLongLong());
        if (cpu < 0)
            continue;
        const QByteArray name = comm.readAll().trimmed();
        if (tid.toLongLong() == pid)
            t.main = cpu;
        else if (name == kMovieThreads)
            t.movie += cpu;
        else if (name == kHelperThread)
            t.helper += cpu;
    }
    return t;
}

struct Figures
{
    double program = 0, movie = 0, main = 0, ffmpeg = 0, frames = 0; // CPU seconds per second; frames per second
    double helper = 0, prismel = 0; // adjusted: CPU s/s of the two
    double rssMB = 0, peakMB = 0;   // adjusted: the program's resident memory at the end, and its peak
    bool ok = false;
};

// A "VmRSS:"-like line of /proc/<pid>/status in MB.
double statusMB(long long pid, const QByteArray& key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024;
    return 0;
}

// The program's children (its Prismel).
long long childOf(long long pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return 0;
    return children.readAll().trimmed().split(' ').value(0).toLongLong();
}

// A decoded 4:2:0 picture of the size with varied bytes.
FFmpeg::FramePtr decodedPicture(int width, int height)
{
    FFmpeg::FramePtr frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    for (int plane = 0; plane < 3; ++plane)
        for (int y = 0; y < (plane ? height / 2 : height); ++y)
            for (int x = 0; x < frame->linesize[plane]; ++x)
                frame->data[plane][y * frame->linesize[plane] + x] = uint8_t(x * 7 + y * 3 + plane * 50);
    return frame;
}

int sizeRuns(int runs)
{
    const FFmpeg::FramePtr large = decodedPicture(3840, 2160), small = decodedPicture(1920, 1080);
    std::vector<uint8_t> rows(size_t(3840) * 4 * 2160 + cRTSPFrameExtractor::kSpareAfterRows);
    const auto msEach = [&](int times, auto convert) {
        const double t0 = BenchClock::ThreadCPU(), w0 = BenchClock::Wall();
        for (int i = 0; i < times; ++i)
            convert();
        return std::pair{(BenchClock::ThreadCPU() - t0) * 1000 / times, (BenchClock::Wall() - w0) * 1000 / times};
    };
    const auto rgb = [&](const AVFrame& f) { cRTSPFrameExtractor::Convert(f, rows.data(), f.width * 3); };
    std::vector<double> alone4k, alone1080, pair, rgba, rgbaWall;
    for (int run = 0; run < runs; ++run) {
        alone4k.push_back(msEach(20, [&] { rgb(*large); }).first);
        alone1080.push_back(msEach(20, [&] { rgb(*small); }).first);
        pair.push_back(msEach(20, [&] {
                           rgb(*large);
                           rgb(*small);
                       }).first);
        const auto [cpu, wall] = msEach(20, [&] { cRTSPFrameExtractor::ConvertRGBA(*large, rows.data(), 3840 * 4); });
        rgba.push_back(cpu);
        rgbaWall.push_back(wall);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("conversions on one thread, %d runs of 20, load average %.2f %.2f %.2f (CPU ms of the converting thread):\n",
                runs, load[0], load[1], load[2]);
    BenchClock::PrintSpread("3840x2160 packed RGB alone, ms", alone4k);
    BenchClock::PrintSpread("1920x1080 packed RGB alone, ms", alone1080);
    BenchClock::PrintSpread("the two in turn, ms a pair", pair);
    BenchClock::PrintSpread("3840x2160 RGBA rows in bands, ms of the caller's thread", rgba);
    BenchClock::PrintSpread("3840x2160 RGBA rows in bands, ms wall", rgbaWall);
    std::printf("scalers built: %lld\n", static_cast<long long>(Fixtures::ScalerBuilds()));
    return 0;
}

// The program in a sandbox with one RTSP camera reading url at fps, beside the stand-in server that subscribes
// to its stream; the camera's record takes further settings before Start.
struct Sandboxed
{
    Sandboxed(const QString& url, double fps)
    {
        server.AutoSession = true;
        server.Listen();
        sandbox = std::make_unique<ProgramSandbox>(server);
        camera = sandbox->AddCamera(QStringLiteral("RTSP"), QStringLiteral("bench"));
        camera->SetStringValue(QStringLiteral("Path"), url);
        camera->SetDoubleValue(QStringLiteral("FPS"), fps);
    }
    // Starts the program, standard error to RTSP_LOG; false, said on standard output, when it opened no session.
    bool Start()
    {
        if (!sandbox->Start(program, server, qEnvironmentVariable("RTSP_LOG", QProcess::nullDevice()),
                            QStringLiteral("orlamere-rtsp"))) {
            std::printf("  (the program did not open its session)\n");
            return false;
        }
        return true;
    }
    // The camera's frames noticed so far.
    int64_t Frames() const { return FramesByStream(server)[sandbox->Ids.front()]; }

    FakeTessavaneServer server;
    std::unique_ptr<ProgramSandbox> sandbox;
    CXMLRef camera;
    QProcess program;
};

// The program's and the other process's IDs to RTSP_PID_FILE, if it is set, one a line.
void writePidFile(long long pid, long long other)
{
    if (const QString pidFile = qEnvironmentVariable("RTSP_PID_FILE"); !pidFile.isEmpty()) {
        QFile f(pidFile);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(QByteArray::number(pid) + '\n' + QByteArray::number(other) + '\n');
    }
}

// Lets the event loop run for the seconds and fills in the program's figures over them (CPU s/s of the
// program and of its main, movie and helper threads; the camera's frames noticed a second); returns the
// other process's CPU s/s.
double measure(const Sandboxed& box, long long other, double seconds, Figures& figures)
{
    const long long pid = box.program.processId();
    const int64_t frames0 = box.Frames();
    const Threads threads0 = threadCPU(pid);
    const double cpu0 = BenchClock::ProcessCPU(pid), other0 = BenchClock::ProcessCPU(other);
    QElapsedTimer wall;
    wall.start();
    RunEventsFor(int(seconds * 1000));
    const Threads threads = threadCPU(pid);
    const double cpu = BenchClock::ProcessCPU(pid), otherCpu = BenchClock::ProcessCPU(other);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    figures.program = (cpu - cpu0) / elapsed;
    figures.main = (threads.main - threads0.main) / elapsed;
    figures.movie = (threads.movie - threads0.movie) / elapsed;
    figures.helper = (threads.helper - threads0.helper) / elapsed;
    figures.frames = double(box.Frames() - frames0) / elapsed;
    return (otherCpu - other0) / elapsed;
}

Figures runAdjusted(const RTSPTestServer& rtsp, double seconds, double fps)
{
    Figures figures;
    Sandboxed box(rtsp.Url(QStringLiteral("/h264")), fps);
    box.camera->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    box.camera->SetBooleanValue(QStringLiteral("VFlip0"), true);
    if (!box.Start())
        return figures;
    // Warm up: connected and decoding, the helper serving, the export mapped and noticed.
    WaitUntil([&] { return box.Frames() >= 20; }, 60000);
    RunEventsFor(5000);

    const long long pid = box.program.processId(), helper = childOf(pid);
    writePidFile(pid, helper);
    const double prismel = measure(box, helper, seconds, figures);
    figures.prismel = helper == childOf(pid) ? prismel : -1; // -1: replaced meanwhile
    figures.rssMB = statusMB(pid, "VmRSS:");
    figures.peakMB = statusMB(pid, "VmHWM:");
    figures.ok = figures.frames > 0;
    StopProgram(box.program);
    return figures;
}

int adjustedRuns(int runs, double seconds, double fps)
{
    RTSPTestServer rtsp({.width = 3840, .height = 2160, .fps = 10});
    if (!rtsp.Start()) {
        std::printf("the RTSP server did not start\n");
        return 0;
    }
    std::printf("%s\n", qPrintable(ProgramSandbox::Program()));
    std::vector<double> notices, helpers, perFrame, prismels, mains;
    for (int i = 0; i < runs; ++i) {
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        const Figures f = runAdjusted(rtsp, seconds, fps);
        if (!f.ok)
            continue;
        const double msPerFrame = f.helper * 1000 / f.frames;
        std::printf("run %d, RTSP 3840x2160 H.264 10 fps, adjusted (flip, caption), camera at %.0f fps, %.0f s, load %.2f "
                    "at its start: %.2f frames noticed a second\n",
                    i + 1, fps, seconds, load[0], f.frames);
        std::printf("  \"picture helper\" thread %.3f CPU s/s (%.1f ms a frame), Prismel %.3f, main thread %.3f, "
                    "RTSP movie threads %.3f, program %.3f; program resident %.0f MB (peak %.0f MB)\n",
                    f.helper, msPerFrame, f.prismel, f.main, f.movie, f.program, f.rssMB, f.peakMB);
        std::fflush(stdout);
        notices.push_back(f.frames);
        helpers.push_back(f.helper);
        perFrame.push_back(msPerFrame);
        prismels.push_back(f.prismel);
        mains.push_back(f.main);
    }
    if (notices.empty())
        return 0;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("over %zu run(s), load average %.2f %.2f %.2f:\n", notices.size(), load[0], load[1], load[2]);
    BenchClock::PrintSpread("frames noticed a second", notices, " (target >= 9.5)");
    BenchClock::PrintSpread("\"picture helper\" thread CPU s/s", helpers);
    BenchClock::PrintSpread("\"picture helper\" thread ms a frame", perFrame);
    BenchClock::PrintSpread("Prismel CPU s/s", prismels);
    BenchClock::PrintSpread("main thread CPU s/s", mains);
    return 0;
}

int tickRuns(int runs, double seconds)
{
    std::printf("%s\n", qPrintable(ProgramSandbox::Program()));
    for (const double rate : {10.0, 5.0, 1.0, 0.5}) {
        RTSPTestServer::Options options;
        options.width = 640;
        options.height = 480;
        options.fps = rate;
        RTSPTestServer rtsp(options);
        if (!rtsp.Start()) {
            std::printf("the RTSP server did not start\n");
            return 0;
        }
        std::vector<double> notices, firsts, fromStart, peerFirsts, ratios;
        for (int i = 0; i < runs; ++i) {
            Sandboxed box(rtsp.Url(QStringLiteral("/h264")), 5);
            if (!box.Start())
                continue;
            // From the subscription, sent as the link's session opens just after the program switched the camera
            // on: the first picture's notice (the subscription's own reply is one before it), and the frames
            // noticed over the first window; the ticks before the first picture have nothing to count.
            QElapsedTimer sinceStart;
            sinceStart.start();
            WaitUntil([&] { return box.Frames() >= 2; }, 60000);
            const double first = double(sinceStart.elapsed()) / 1000.0;
            RunEventsFor(int(std::max(0.0, seconds * 1000 - double(sinceStart.elapsed()))));
            const double early = double(box.Frames() - 1) / (double(sinceStart.elapsed()) / 1000.0);
            std::printf("stream %.1f pictures a second: first picture noticed %.2f s after the subscription; %.2f frames "
                        "noticed a second over the first %.0f s\n",
                        rate, first, early, seconds);
            firsts.push_back(first);
            fromStart.push_back(early);
            // Then the stream as it goes on.
            WaitUntil([&] { return box.Frames() >= 10; }, 60000);
            RunEventsFor(2000);
            double load[3] = {0, 0, 0};
            getloadavg(load, 3);
            Figures f;
            measure(box, box.program.processId(), seconds, f);
            StopProgram(box.program);
            std::printf("stream %.1f pictures a second, camera at 5 fps, %.0f s, load %.2f: %.2f frames noticed a second\n",
                        rate, seconds, load[0], f.frames);
            notices.push_back(f.frames);
            // The peer: FFmpeg's own program from its start to its first picture decoded.
            QProcess ffmpeg;
            QElapsedTimer peer;
            peer.start();
            ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-nostats", "-rtsp_transport",
                                                    "tcp", "-i", rtsp.Url(QStringLiteral("/h264")), "-frames:v", "1",
                                                    "-f", "null", "-"});
            if (ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0) {
                const double peerFirst = double(peer.elapsed()) / 1000.0;
                std::printf("  ffmpeg -frames:v 1: first picture %.2f s after its start; ratio ours / ffmpeg %.3f\n",
                            peerFirst, first / peerFirst);
                peerFirsts.push_back(peerFirst);
                ratios.push_back(first / peerFirst);
            }
            std::fflush(stdout);
        }
        BenchClock::PrintSpread(qPrintable(QStringLiteral("stream %1 a second: first picture noticed, s").arg(rate)), firsts);
        BenchClock::PrintSpread(qPrintable(QStringLiteral("stream %1 a second: ffmpeg's first picture, s").arg(rate)),
                                peerFirsts);
        BenchClock::PrintSpread(qPrintable(QStringLiteral("stream %1 a second: first picture, ratio ours / ffmpeg").arg(rate)),
                                ratios);
        BenchClock::PrintSpread(qPrintable(QStringLiteral("stream %1 a second: frames noticed a second from the subscription")
                                               .arg(rate)),
                                fromStart);
        BenchClock::PrintSpread(qPrintable(QStringLiteral("stream %1 a second: frames noticed a second").arg(rate)),
                                notices, " (target >= 4.9)");
    }
    return 0;
}

Figures run(const RTSPTestServer& rtsp, double seconds, double fps)
{
    Figures figures;
    const QString url = rtsp.Url(QStringLiteral("/h264"));
    Sandboxed box(url, fps);
    if (!box.Start())
        return figures;
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-nostats", "-rtsp_transport", "tcp",
                                            "-i", url, "-f", "null", "-"});
    if (!ffmpeg.waitForStarted(5000)) {
        std::printf("  (ffmpeg did not start)\n");
        return figures;
    }
    // Warm up: both connected and decoding, the export mapped and noticed.
    WaitUntil([&] { return box.Frames() >= 10; }, 30000);
    RunEventsFor(3000);

    writePidFile(box.program.processId(), ffmpeg.processId());
    figures.ffmpeg = measure(box, ffmpeg.processId(), seconds, figures);
    figures.ok = figures.ffmpeg > 0 && figures.frames > 0;

    ffmpeg.kill();
    ffmpeg.waitForFinished();
    StopProgram(box.program);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(1, qEnvironmentVariableIntValue("RTSP_RUNS") ?: 3);
    const double seconds = std::max(2, qEnvironmentVariableIntValue("RTSP_SECONDS") ?: 20);
    if (qEnvironmentVariableIntValue("RTSP_SIZES") != 0)
        return sizeRuns(runs);
    if (qEnvironmentVariableIntValue("RTSP_TICKS") != 0) {
        if (!RTSPTestServer::Available()) {
            std::printf("GStreamer's RTSP server is not available\n");
            return 0;
        }
        return tickRuns(runs, qEnvironmentVariableIntValue("RTSP_SECONDS") ?: 15);
    }
    const bool adjusted = qEnvironmentVariableIntValue("RTSP_ADJUSTED") != 0;
    const double fps = std::max(1, qEnvironmentVariableIntValue("RTSP_FPS") ?: adjusted ? 10 : 5);
    if (!RTSPTestServer::Available()) {
        std::printf("GStreamer's RTSP server is not available\n");
        return 0;
    }
    if (adjusted)
        return adjustedRuns(runs, seconds, fps);
    RTSPTestServer rtsp({.width = 1280, .height = 720, .fps = kStreamFps, .preset = QStringLiteral("veryfast")});
    if (!rtsp.Start()) {
        std::printf("the RTSP server did not start\n");
        return 0;
    }

    std::vector<double> ratios, movieRatios, programs, movies, mains, peers;
    for (int i = 0; i < runs; ++i) {
        const Figures f = run(rtsp, seconds, fps);
        if (!f.ok)
            continue;
        std::printf("run %d, RTSP 1280x720 H.264 %d fps, camera at %.0f fps, %.0f s: %.1f frames/s noticed\n", i + 1,
                    kStreamFps, fps, seconds, f.frames);
        std::printf("  program %.3f CPU s/s, %.2f ms per stream frame (RTSP movie threads %.3f, main thread %.3f, the "
                    "rest %.3f); ffmpeg -f null %.3f, %.2f ms per stream frame\n",
                    f.program, f.program * 1000 / kStreamFps, f.movie, f.main, f.program - f.movie - f.main, f.ffmpeg,
                    f.ffmpeg * 1000 / kStreamFps);
        std::printf("  ratio program / ffmpeg %.3f (target <= 1.1); movie threads / ffmpeg %.3f\n",
                    f.program / f.ffmpeg, f.movie / f.ffmpeg);
        std::fflush(stdout);
        ratios.push_back(f.program / f.ffmpeg);
        movieRatios.push_back(f.movie / f.ffmpeg);
        programs.push_back(f.program);
        movies.push_back(f.movie);
        mains.push_back(f.main);
        peers.push_back(f.ffmpeg);
    }
    if (ratios.empty())
        return 0;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("over %zu run(s), load average %.2f %.2f %.2f:\n", ratios.size(), load[0], load[1], load[2]);
    BenchClock::PrintSpread("program CPU s/s", programs);
    BenchClock::PrintSpread("RTSP movie threads CPU s/s", movies);
    BenchClock::PrintSpread("main thread CPU s/s", mains);
    BenchClock::PrintSpread("ffmpeg CPU s/s", peers);
    BenchClock::PrintSpread("ratio program / ffmpeg", ratios, " (target <= 1.1)");
    BenchClock::PrintSpread("ratio movie threads / ffmpeg", movieRatios);
    return 0;
}
