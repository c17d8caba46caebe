// A long run of the program recording N MJPEG cameras: ffmpeg serves N looped clips at 10 fps on 127.0.0.1,
// the built orlamere records every stream continuously in short segments while a stand-in server
// subscribes to every stream. Samples the program's resident memory, threads, CPU and frames per second
// over time; at the end every movie is decoded in full and its frames counted against the frames sent
// and the frames the server received.
// SOAK_N (default 16), SOAK_SECONDS (default 600), SOAK_SEGMENT_MINUTES ("snippetlength", default 1),
// SOAK_SIZE (default 640x480), SOAK_SAMPLE_SECONDS (default 30), SOAK_LOG (the program's log file).
#include "BenchClock.h"
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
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

// A value from /proc/<pid>/status ("VmRSS", "Threads"), in its own unit (kB for sizes); -1 when unreadable.
long long procStatus(qint64 pid, const char* key)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(key) + ':'))
            return line.mid(qsizetype(qstrlen(key)) + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

struct Checked
{
    int64_t frames = 0;
    QString errors;
};

// Packets ffprobe counts and what a full decode complains about.
Checked checkMovie(const QString& file)
{
    Checked result;
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"), {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                            "stream=nb_read_packets", "-of", "csv=p=0", file});
    probe.waitForFinished(120000);
    result.frames = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toLongLong();
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"), {"-v", "error", "-nostats", "-i", file, "-f", "null", "-"});
    decode.waitForFinished(300000);
    result.errors = QString::fromUtf8(probe.readAllStandardError() + decode.readAllStandardError()).trimmed();
    if (decode.exitCode() != 0 && result.errors.isEmpty())
        result.errors = QStringLiteral("ffmpeg exit %1").arg(decode.exitCode());
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (FfmpegMissing())
        return 0;
    const int n = std::max(1, qEnvironmentVariableIntValue("SOAK_N") ?: 16);
    const int seconds = std::max(30, qEnvironmentVariableIntValue("SOAK_SECONDS") ?: 600);
    const int segment = std::max(1, qEnvironmentVariableIntValue("SOAK_SEGMENT_MINUTES") ?: 1);
    const int sample = std::max(5, qEnvironmentVariableIntValue("SOAK_SAMPLE_SECONDS") ?: 30);
    const QStringList size = qEnvironmentVariable("SOAK_SIZE", QStringLiteral("640x480")).split('x');
    const int w = size.value(0).toInt() > 0 ? size[0].toInt() : 640, h = size.value(1).toInt() > 0 ? size[1].toInt() : 480;

    QTemporaryDir dir;
    const QString clip = MakeCameraClip(dir, w, h);
    FfmpegCameras cameras;
    if (!cameras.Start(clip, n, &dir)) {
        std::printf("ffmpeg cameras did not start\n");
        return 1;
    }
    const std::vector<QString>& progress = cameras.progress;
    FakeTessavaneServer server;
    server.AutoSession = true;
    server.Listen();

    ProgramSandbox sandbox(server);
    sandbox.Root->SetIntegervalue(QStringLiteral("snippetlength"), segment);
    sandbox.Root->SetIntegervalue(QStringLiteral("playbackfps"), 10);
    for (int i = 0; i < n; ++i)
        sandbox.AddMjpegCamera(QStringLiteral("cam%1").arg(i), *cameras.servers[size_t(i)]);
    const QString home = sandbox.Home();
    QProcess program;
    if (!sandbox.Start(program, server,
                       qEnvironmentVariable("SOAK_LOG", dir.filePath(QStringLiteral("orlamere.log"))),
                       QStringLiteral("orlamere-soak"))) {
        std::printf("the program did not open its session\n");
        return 1;
    }
    const qint64 pid = program.processId();
    RunEventsFor(3000);

    auto received = [&] { return FramesByStream(server); };
    auto sent = [&] {
        std::vector<int64_t> counts;
        for (const QString& p : progress)
            counts.push_back(ProgressFrames(p));
        return counts;
    };
    auto total = [](const auto& counts) {
        int64_t sum = 0;
        for (const auto& c : counts)
            sum += c;
        return sum;
    };
    auto totalOf = [](const std::map<double, int64_t>& counts) {
        int64_t sum = 0;
        for (const auto& [id, c] : counts)
            sum += c;
        return sum;
    };

    // Recording switched on by the server, every camera at once; from here every frame should reach a movie.
    const auto atStart = received();
    for (double id : sandbox.Ids) {
        cTargetCommand on;
        on.TargetClassType = "Unit";
        on.TargetClassID = id + 1;
        on.Command = "UCon";
        server.Send(on);
    }
    std::printf("%d cameras %dx%d at 10 fps, recording in %d-minute segments, %d s, sampled every %d s\n", n, w, h,
                segment, seconds, sample);
    std::printf("%8s %10s %8s %10s %12s %12s\n", "t (s)", "RSS (MB)", "threads", "CPU (%)", "sent fps", "SFrm fps");
    QElapsedTimer wall;
    wall.start();
    double lastCpu = BenchClock::ProcessCPU(pid), lastT = 0;
    int64_t lastSent = total(sent()), lastGot = totalOf(received());
    std::vector<std::pair<double, double>> rss; // (t, MB)
    while (wall.elapsed() < qint64(seconds) * 1000) {
        RunEventsFor(int(std::min<qint64>(qint64(sample) * 1000, qint64(seconds) * 1000 - wall.elapsed())));
        const double t = double(wall.elapsed()) / 1000.0;
        const double cpu = BenchClock::ProcessCPU(pid);
        const int64_t s = total(sent()), g = totalOf(received());
        const double mb = double(procStatus(pid, "VmRSS")) / 1024.0;
        rss.emplace_back(t, mb);
        std::printf("%8.0f %10.1f %8lld %10.1f %12.1f %12.1f\n", t, mb, procStatus(pid, "Threads"),
                    100.0 * (cpu - lastCpu) / (t - lastT), double(s - lastSent) / (t - lastT),
                    double(g - lastGot) / (t - lastT));
        std::fflush(stdout);
        lastCpu = cpu;
        lastT = t;
        lastSent = s;
        lastGot = g;
        if (program.state() != QProcess::Running) {
            std::printf("the program ended early\n");
            break;
        }
    }

    // Quit as a user does: every movie is finished. Frames sent after the quit reach nobody.
    const auto sentAtEnd = sent();
    program.terminate();
    if (!WaitUntil([&] { return program.state() == QProcess::NotRunning; }, 60000))
        program.kill();
    RunEventsFor(500);
    const auto atEnd = received();
    cameras.servers.clear();

    int64_t inMovies = 0;
    int movies = 0, damaged = 0;
    std::map<QString, int64_t> perCamera;
    QDirIterator it(home, {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const Checked checked = checkMovie(file);
        ++movies;
        inMovies += checked.frames;
        perCamera[QDir(home).relativeFilePath(file).section(QLatin1Char('/'), -3, -3)] += checked.frames;
        if (!checked.errors.isEmpty()) {
            ++damaged;
            std::printf("  damaged: %s: %s\n", qPrintable(file), qPrintable(checked.errors.left(300)));
        }
    }
    const int64_t gotWhileRecording = totalOf(atEnd) - totalOf(atStart);
    std::printf("\nframes sent %lld, received by the server %lld (%lld while recording), in movies %lld\n",
                (long long)total(sentAtEnd), (long long)totalOf(atEnd), (long long)gotWhileRecording,
                (long long)inMovies);
    std::printf("movies checked %d, damaged %d, cameras with movies %zu of %d\n", movies, damaged, perCamera.size(), n);
    if (!rss.empty()) {
        // After the first segment: the first sample past one segment's length.
        const auto first = std::find_if(rss.begin(), rss.end(), [&](const auto& p) { return p.first >= 60.0 * segment; });
        const auto oneMinute = std::find_if(rss.begin(), rss.end(), [](const auto& p) { return p.first >= 60.0; });
        double peak = 0;
        for (auto i = first; i != rss.end(); ++i)
            peak = std::max(peak, i->second);
        std::printf("RSS at 1 min %.1f MB, after the first segment %.1f MB, at the end %.1f MB, highest since %.1f MB "
                    "(%+.2f%%; target within 2%%)\n",
                    oneMinute != rss.end() ? oneMinute->second : 0.0, first != rss.end() ? first->second : 0.0,
                    rss.back().second, peak, first != rss.end() ? 100.0 * (peak - first->second) / first->second : 0.0);
    }
    return 0;
}
