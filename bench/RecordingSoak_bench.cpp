// A long run of the program recording N MJPEG cameras: ffmpeg serves N looped clips at 10 fps on 127.0.0.1,
// the built orlamere records every stream continuously in short segments while a stand-in server
// subscribes to every stream. Samples the program's resident memory, threads, CPU and frames per second
// over time; at the end every movie is decoded in full and, camera by camera, the frames sent while
// recording are set against the frames the server was told of, the frames in the movies and the frames the
// log says were dropped. Ends with a verdict against the bounds below (exit status 1 when it fails; 2, "NO
// VERDICT", when the run was too short or sampled too seldom to judge its memory).
// SOAK_N (default 16), SOAK_SECONDS (default 600), SOAK_SEGMENT_MINUTES ("snippetlength", default 1),
// SOAK_SIZE (default 640x480), SOAK_SAMPLE_SECONDS (default a sixth of a segment, at most 30, at least 5),
// SOAK_LOG (the program's log file), SOAK_KEEP (a folder: the movies and the log are moved there instead of
// being deleted), SOAK_RSS_GROWTH (the bound on memory growth in per cent, default 2).
#include "BenchClock.h"
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr double kCameraFps = 10;
// Frames a camera's figures may miss by: those on their way when recording starts and when the program is
// asked to quit (ffmpeg reports what it sent every 0.1 s).
constexpr int64_t kEdgeFrames = 4;
// Below this share of its 10 fps a camera counts as gone silent.
constexpr double kLeastShareSent = 0.9;
// Samples a segment's median of memory needs at the least to stand for it.
constexpr size_t kLeastSegmentSamples = 3;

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

// What the program's log says about one camera's recording.
struct Logged
{
    int64_t written = 0;      // frames its movies were given ("flattened")
    int64_t encoderDrops = 0; // of those, dropped because the encoder fell behind
    int64_t decodeDrops = 0;  // frames replaced before they were decoded
    int finished = 0;         // movies finished
    QStringList failures;     // lines telling of a movie that failed
};

std::map<QString, Logged> readLog(const QString& file)
{
    static const QRegularExpression finished(QStringLiteral("finished recording from (\\S+) \\(flattened (\\d+) frames"));
    static const QRegularExpression encoder(QStringLiteral("dropped (\\d+) frames of (\\S+): the encoder"));
    static const QRegularExpression decoder(QStringLiteral(" (\\S+): (\\d+) frames dropped in "));
    static const QRegularExpression failed(QStringLiteral(
        "recording from (\\S+) stopped: |unable to finish writing to file in auto_(\\S+)|movie left unfinished"));
    std::map<QString, Logged> byCamera;
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly))
        return byCamera;
    for (const QByteArray& bytes : log.readAll().split('\n')) {
        const QString line = QString::fromUtf8(bytes);
        const auto f = finished.match(line), e = encoder.match(line), d = decoder.match(line), x = failed.match(line);
        if (f.hasMatch()) {
            byCamera[f.captured(1)].written += f.captured(2).toLongLong();
            ++byCamera[f.captured(1)].finished;
        } else if (e.hasMatch()) {
            byCamera[e.captured(2)].encoderDrops += e.captured(1).toLongLong();
        } else if (d.hasMatch()) {
            byCamera[d.captured(1)].decodeDrops += d.captured(2).toLongLong();
        } else if (x.hasMatch()) {
            byCamera[!x.captured(1).isEmpty() ? x.captured(1) : x.captured(2)].failures << line;
        }
    }
    return byCamera;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Moves a folder's files to another folder, keeping their relative paths; false when one could not go.
bool moveTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    bool all = true;
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(file));
        QDir().mkpath(QFileInfo(target).path());
        // Across file systems a rename fails: the copy stays, the original goes with the sandbox.
        if (!QFile::rename(file, target) && !QFile::copy(file, target))
            all = false;
    }
    return all;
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
    // Memory is judged on the medians of two segments' samples: by default six samples a segment.
    const int sample =
        std::max(5, qEnvironmentVariableIntValue("SOAK_SAMPLE_SECONDS") ?: std::min(30, 60 * segment / 6));
    const double rssBound = qEnvironmentVariableIsSet("SOAK_RSS_GROWTH")
                                ? qEnvironmentVariable("SOAK_RSS_GROWTH").toDouble()
                                : 2.0;
    const QString keep = qEnvironmentVariable("SOAK_KEEP");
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
    QStringList names;
    for (int i = 0; i < n; ++i) {
        names << QStringLiteral("cam%1").arg(i);
        sandbox.AddMjpegCamera(names.back(), *cameras.servers[size_t(i)]);
    }
    const QString home = sandbox.Home();
    const QString logFile = qEnvironmentVariable("SOAK_LOG", dir.filePath(QStringLiteral("orlamere.log")));
    QProcess program;
    if (!sandbox.Start(program, server, logFile, QStringLiteral("orlamere-soak"))) {
        std::printf("the program did not open its session\n");
        return 1;
    }
    const qint64 pid = program.processId();
    RunEventsFor(3000);

    // Per camera, in the order of `names`.
    auto sent = [&] {
        std::vector<int64_t> counts;
        for (const QString& p : progress)
            counts.push_back(ProgressFrames(p));
        return counts;
    };
    auto received = [&] {
        const std::map<double, int64_t> byStream = FramesByStream(server);
        std::vector<int64_t> counts;
        for (const double id : sandbox.Ids) {
            const auto it = byStream.find(id);
            counts.push_back(it != byStream.end() ? it->second : 0);
        }
        return counts;
    };
    auto total = [](const std::vector<int64_t>& counts) {
        int64_t sum = 0;
        for (const int64_t c : counts)
            sum += c;
        return sum;
    };

    // Recording switched on by the server, every camera at once; from here every frame should reach a movie.
    const std::vector<int64_t> sentAtStart = sent(), receivedAtStart = received();
    sandbox.RecordAll(server);
    QElapsedTimer wall;
    wall.start();
    std::printf("%d cameras %dx%d at 10 fps, recording in %d-minute segments, %d s, sampled every %d s\n", n, w, h,
                segment, seconds, sample);
    std::printf("%8s %10s %8s %10s %12s %12s %8s\n", "t (s)", "RSS (MB)", "threads", "CPU (%)", "sent fps", "SFrm fps",
                "silent");
    double lastCpu = BenchClock::ProcessCPU(pid), lastT = 0;
    std::vector<int64_t> lastSent = sentAtStart, lastGot = receivedAtStart;
    std::vector<std::pair<double, double>> rss; // (t, MB)
    bool endedEarly = false;
    while (wall.elapsed() < qint64(seconds) * 1000) {
        RunEventsFor(int(std::min<qint64>(qint64(sample) * 1000, qint64(seconds) * 1000 - wall.elapsed())));
        const double t = double(wall.elapsed()) / 1000.0;
        const double cpu = BenchClock::ProcessCPU(pid);
        const std::vector<int64_t> s = sent(), g = received();
        int silent = 0; // cameras that sent nothing since the last sample
        for (size_t i = 0; i < s.size(); ++i)
            silent += s[i] == lastSent[i];
        const double mb = double(procStatus(pid, "VmRSS")) / 1024.0;
        rss.emplace_back(t, mb);
        std::printf("%8.0f %10.1f %8lld %10.1f %12.1f %12.1f %8d\n", t, mb, procStatus(pid, "Threads"),
                    100.0 * (cpu - lastCpu) / (t - lastT), double(total(s) - total(lastSent)) / (t - lastT),
                    double(total(g) - total(lastGot)) / (t - lastT), silent);
        std::fflush(stdout);
        lastCpu = cpu;
        lastT = t;
        lastSent = s;
        lastGot = g;
        if (program.state() != QProcess::Running) {
            std::printf("the program ended early\n");
            endedEarly = true;
            break;
        }
    }

    // Quit as a user does: every movie is finished. Frames sent after the quit reach nobody.
    const std::vector<int64_t> sentAtEnd = sent(), receivedAtEnd = received();
    const double recordedSeconds = double(wall.elapsed()) / 1000.0;
    program.terminate();
    if (!WaitUntil([&] { return program.state() == QProcess::NotRunning; }, 60000))
        program.kill();
    cameras.servers.clear();

    struct Camera
    {
        int64_t sent = 0, received = 0, inMovies = 0;
        int movies = 0, damaged = 0;
    };
    std::map<QString, Camera> perCamera;
    for (int i = 0; i < n; ++i) {
        Camera& c = perCamera[names[i]];
        c.sent = sentAtEnd[size_t(i)] - sentAtStart[size_t(i)];
        c.received = receivedAtEnd[size_t(i)] - receivedAtStart[size_t(i)];
    }
    int movies = 0, damaged = 0;
    QStringList failures;
    QStringList strays; // movies of no camera of ours
    QDirIterator it(home, {QStringLiteral("*.mp4")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const Checked checked = checkMovie(file);
        // <root>/<stream>/<day>/<movie>
        const QString camera = QDir(home).relativeFilePath(file).section(QLatin1Char('/'), -3, -3);
        ++movies;
        if (!perCamera.count(camera))
            strays << file;
        Camera& c = perCamera[camera];
        ++c.movies;
        c.inMovies += checked.frames;
        if (!checked.errors.isEmpty()) {
            ++damaged;
            ++c.damaged;
            std::printf("  damaged: %s: %s\n", qPrintable(file), qPrintable(checked.errors.left(300)));
        }
    }
    const std::map<QString, Logged> logged = readLog(logFile);
    if (const auto unnamed = logged.find(QString()); unnamed != logged.end())
        for (const QString& line : unnamed->second.failures)
            failures << line;

    // Every frame sent while recording is in a movie or was logged as dropped. Each segment after the first
    // begins with the frame that ended the one before, so that frame is in two movies.
    std::printf("\nper camera, recording %.0f s: sent = in movies - repeated + dropped + unaccounted\n", recordedSeconds);
    std::printf("%-8s %8s %9s %10s %7s %9s %8s %12s  %s\n", "camera", "sent", "received", "in movies", "movies",
                "repeated", "dropped", "unaccounted", "check");
    if (endedEarly)
        failures << QStringLiteral("the program ended early");
    Camera sums;
    int64_t sumRepeated = 0, sumDropped = 0, sumUnaccounted = 0;
    for (const QString& name : names) {
        const Camera& c = perCamera[name];
        const Logged l = logged.count(name) ? logged.at(name) : Logged{};
        const int64_t repeated = std::max(0, c.movies - 1);
        const int64_t dropped = l.encoderDrops + l.decodeDrops;
        const int64_t unaccounted = c.sent - (c.inMovies - repeated + dropped);
        QStringList wrong;
        if (double(c.sent) < kLeastShareSent * kCameraFps * recordedSeconds)
            wrong << QStringLiteral("went silent");
        if (std::llabs(unaccounted) > kEdgeFrames)
            wrong << QStringLiteral("frames unaccounted");
        if (std::llabs(c.received - (c.sent - l.decodeDrops)) > kEdgeFrames)
            wrong << QStringLiteral("server not told of every frame");
        if (l.written != c.inMovies + l.encoderDrops)
            wrong << QStringLiteral("log says %1 written").arg(l.written);
        if (l.finished != c.movies)
            wrong << QStringLiteral("log says %1 movies").arg(l.finished);
        if (c.damaged)
            wrong << QStringLiteral("%1 damaged").arg(c.damaged);
        if (!l.failures.isEmpty())
            wrong << QStringLiteral("%1 failed").arg(l.failures.size());
        std::printf("%-8s %8lld %9lld %10lld %7d %9lld %8lld %12lld  %s\n", qPrintable(name), (long long)c.sent,
                    (long long)c.received, (long long)c.inMovies, c.movies, (long long)repeated, (long long)dropped,
                    (long long)unaccounted, wrong.isEmpty() ? "ok" : qPrintable(wrong.join(QStringLiteral(", "))));
        for (const QString& line : l.failures)
            std::printf("    %s\n", qPrintable(line));
        if (!wrong.isEmpty())
            failures << name + QStringLiteral(": ") + wrong.join(QStringLiteral(", "));
        sums.sent += c.sent;
        sums.received += c.received;
        sums.inMovies += c.inMovies;
        sums.movies += c.movies;
        sumRepeated += repeated;
        sumDropped += dropped;
        sumUnaccounted += unaccounted;
    }
    std::printf("%-8s %8lld %9lld %10lld %7d %9lld %8lld %12lld\n", "all", (long long)sums.sent, (long long)sums.received,
                (long long)sums.inMovies, sums.movies, (long long)sumRepeated, (long long)sumDropped,
                (long long)sumUnaccounted);
    std::printf("movies checked %d, damaged %d\n", movies, damaged);
    for (const QString& stray : strays)
        failures << QStringLiteral("a movie of no camera: ") + stray;

    // Memory: the baseline is the median of the second segment's samples, away from the start and from the
    // switches between segments (a sample taken during a switch reads 20-35 MB low); it is set against the
    // median of the last segment's samples.
    const double segmentSeconds = 60.0 * segment;
    std::vector<double> second, last;
    const double lastStart = rss.empty() ? 0 : std::max(2 * segmentSeconds, rss.back().first - segmentSeconds);
    double peak = 0;
    for (const auto& [t, mb] : rss) {
        if (t >= segmentSeconds && t < 2 * segmentSeconds)
            second.push_back(mb);
        if (t >= segmentSeconds)
            peak = std::max(peak, mb);
        if (t >= lastStart && t >= 2 * segmentSeconds)
            last.push_back(mb);
    }
    QString undecided; // why memory could not be judged
    if (second.size() < kLeastSegmentSamples || last.size() < kLeastSegmentSamples) {
        undecided = QStringLiteral("too few samples of memory to judge it: %1 in the second segment and %2 in the last, "
                                   "%3 needed in each (run at least three segments; the default sampling takes six "
                                   "a segment)")
                        .arg(second.size())
                        .arg(last.size())
                        .arg(kLeastSegmentSamples);
        std::printf("RSS: %s\n", qPrintable(undecided));
    } else {
        const double base = median(second), end = median(last);
        const double growth = 100.0 * (end - base) / base;
        std::printf("RSS: second segment's median %.1f MB (%zu samples), last segment's median %.1f MB (%zu samples), "
                    "%+.2f%% (bound %.1f%%); highest since the first segment %.1f MB (%+.2f%%)\n",
                    base, second.size(), end, last.size(), growth, rssBound, peak, 100.0 * (peak - base) / base);
        if (growth > rssBound)
            failures << QStringLiteral("memory grew %1% (bound %2%)").arg(growth, 0, 'f', 2).arg(rssBound);
    }

    if (!keep.isEmpty()) {
        const QString keptLog = QDir(keep).filePath(QStringLiteral("orlamere.log"));
        const bool moved = moveTree(home, keep) && (QFile::rename(logFile, keptLog) || QFile::copy(logFile, keptLog));
        std::printf("movies and log %s %s\n", moved ? "kept in" : "only partly kept in", qPrintable(keep));
    }

    if (failures.isEmpty() && undecided.isEmpty()) {
        std::printf("verdict: PASS\n");
        return 0;
    }
    if (failures.isEmpty()) {
        // Everything judged held, but a soak whose memory went unjudged has not passed.
        std::printf("verdict: NO VERDICT\n  %s\n", qPrintable(undecided));
        return 2;
    }
    std::printf("verdict: FAIL\n");
    for (const QString& failure : failures)
        std::printf("  %s\n", qPrintable(failure));
    return 1;
}
