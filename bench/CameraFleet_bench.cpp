// The program itself with N MJPEG cameras: ffmpeg serves N streams of pre-encoded JPEGs at 10 fps on
// 127.0.0.1, the built orlamere runs in a sandbox with the N cameras in its settings, and a stand-in
// server subscribes to every stream. Prints the frames announced per second per stream and the
// program's CPU per frame, against N ffmpeg processes decoding the same streams into RGB.
// FLEET_N (default "1,16,64"), FLEET_SIZES (default "640x480,1280x720") and FLEET_SECONDS (default 10)
// keep runs short on a busy machine.
#include "BenchClock.h"
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/FfmpegCamera.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

struct Size
{
    int w, h;
};

struct Figures
{
    double fpsMin = 0, fpsMedian = 0, fpsMax = 0, cpuPerFrame = 0;
    int64_t frames = 0;
    int measured = 0; // streams whose figures count (a peer that exited or lost its count does not)
};

Figures runProgram(const QString& clip, int n, double seconds)
{
    Figures figures;
    MjpegFleet fleet;
    if (!fleet.Prepare(clip, n, n) || !fleet.Launch("FLEET_LOG", QStringLiteral("orlamere-fleet")))
        return figures;
    const std::vector<double>& ids = fleet.sandbox->Ids;
    QProcess& program = fleet.program;

    auto countFrames = [&] { return FramesByStream(fleet.server); };
    const auto before = countFrames();
    const double cpu0 = BenchClock::ProcessCPU(program.processId());
    QElapsedTimer wall;
    wall.start();
    RunEventsFor(int(seconds * 1000));
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu = BenchClock::ProcessCPU(program.processId()) - cpu0;
    const auto after = countFrames();

    std::vector<double> fps;
    for (double id : ids) {
        const int64_t got = FramesBetween(before, after, id);
        figures.frames += got;
        fps.push_back(double(got) / elapsed);
    }
    std::sort(fps.begin(), fps.end());
    figures.fpsMin = fps.front();
    figures.fpsMedian = fps[fps.size() / 2];
    figures.fpsMax = fps.back();
    figures.cpuPerFrame = figures.frames ? cpu / double(figures.frames) : 0;
    return figures;
}

// The same streams decoded by N ffmpeg processes into packed RGB, thrown away.
Figures runFfmpeg(const QString& clip, int n, double seconds, const QTemporaryDir& dir)
{
    Figures figures;
    FfmpegCameras cameras;
    if (!cameras.Start(clip, n))
        return figures;
    std::vector<std::unique_ptr<QProcess>> decoders;
    std::vector<QString> progress;
    for (int i = 0; i < n; ++i) {
        progress.push_back(dir.filePath(QStringLiteral("progress-%1.txt").arg(i)));
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(QStringLiteral("ffmpeg"),
                 {"-hide_banner", "-loglevel", "error", "-progress", progress.back(), "-i",
                  cameras.servers[size_t(i)]->Url(), "-pix_fmt", "rgb24", "-f", "null", "-"});
        p->waitForStarted();
        decoders.push_back(std::move(p));
    }
    RunEventsFor(3000);
    std::vector<int64_t> before;
    std::vector<double> cpuBefore;
    for (size_t i = 0; i < decoders.size(); ++i) {
        before.push_back(ProgressFrames(progress[i]));
        cpuBefore.push_back(BenchClock::ProcessCPU(decoders[i]->processId()));
    }
    QElapsedTimer wall;
    wall.start();
    RunEventsFor(int(seconds * 1000));
    const double elapsed = double(wall.elapsed()) / 1000.0;
    double cpu = 0;
    std::vector<double> fps;
    for (size_t i = 0; i < decoders.size(); ++i) {
        // An overloaded machine can starve a decoder until it gives up: its figures would be nonsense.
        const double used = BenchClock::ProcessCPU(decoders[i]->processId()) - cpuBefore[i];
        const int64_t got = ProgressFrames(progress[i]) - before[i];
        if (decoders[i]->state() != QProcess::Running || got < 0 || used < 0)
            continue;
        cpu += used;
        figures.frames += got;
        fps.push_back(double(got) / elapsed);
    }
    figures.measured = int(fps.size());
    if (fps.empty())
        fps.push_back(0);
    for (auto& p : decoders) {
        p->kill();
        p->waitForFinished(5000);
    }
    std::sort(fps.begin(), fps.end());
    figures.fpsMin = fps.front();
    figures.fpsMedian = fps[fps.size() / 2];
    figures.fpsMax = fps.back();
    figures.cpuPerFrame = figures.frames ? cpu / double(figures.frames) : 0;
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (FfmpegMissing())
        return 0;
    std::vector<int> counts;
    for (const QString& n : qEnvironmentVariable("FLEET_N", QStringLiteral("1,16,64")).split(','))
        if (n.toInt() > 0)
            counts.push_back(n.toInt());
    std::vector<Size> sizes;
    for (const QString& s : qEnvironmentVariable("FLEET_SIZES", QStringLiteral("640x480,1280x720")).split(',')) {
        const QStringList wh = s.split('x');
        if (wh.size() == 2 && wh[0].toInt() > 0 && wh[1].toInt() > 0)
            sizes.push_back({wh[0].toInt(), wh[1].toInt()});
    }
    const double seconds = std::max(2, qEnvironmentVariableIntValue("FLEET_SECONDS") ?: 10);

    QTemporaryDir dir;
    for (const Size size : sizes) {
        const QString clip = MakeCameraClip(dir, size.w, size.h);
        for (const int n : counts) {
            const Figures ours = runProgram(clip, n, seconds);
            const Figures peer = runFfmpeg(clip, n, seconds, dir);
            std::printf("%dx%d, %d camera(s) at 10 fps, %.0f s:\n", size.w, size.h, n, seconds);
            std::printf("  orlamere: frames/s per stream %.2f / %.2f / %.2f (min / median / max), CPU %.3f ms per frame\n",
                        ours.fpsMin, ours.fpsMedian, ours.fpsMax, ours.cpuPerFrame * 1e3);
            std::printf("  ffmpeg x%d decoding: frames/s per stream %.2f / %.2f / %.2f, CPU %.3f ms per frame", n,
                        peer.fpsMin, peer.fpsMedian, peer.fpsMax, peer.cpuPerFrame * 1e3);
            if (peer.measured < n)
                std::printf(" (%d of %d decoders measured; the others exited or stalled)", peer.measured, n);
            std::printf("\n");
            if (peer.cpuPerFrame > 0 && peer.measured == n)
                std::printf("  CPU per frame ratio %.3f (target <= 0.5)\n", ours.cpuPerFrame / peer.cpuPerFrame);
            else
                std::printf("  CPU per frame ratio not comparable: the peers did not all keep up\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
