// The movie writer on 1280 x 720 frames: encode throughput and CPU per frame against the ffmpeg command
// line's libx264 with the same preset, bit rate, key-frame interval, fragmenting and frames (raw RGB read
// from a file in memory, so it converts the pixels as we do and nobody pipes to it), run alternately; many
// movies at once with the encoders' threads sized for their number against each encoder sizing itself for
// the whole machine, and the same for ffmpeg; and what a recorded frame costs the GUI thread.
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "recording/cMovieWriter.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include "BenchClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this one. posix_spawn hands it to the children, so the
// shell finds ffmpeg through the same PATH as the bench.
extern char** environ;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// 240 frames at 8 a second are 30 s of movie; with 48 different pictures, the set goes round five
// times.
constexpr int kFrames = 240;
constexpr int kFps = 8;
// 1280 * 720 * 8 * 300 / 1000 = 2211840 bit/s. The cast has to come first: the product before the
// division is 2211840000, more than a 32-bit int holds.
constexpr int64_t kBitRate = int64_t(kWidth) * kHeight * kFps * 300 / 1000; // "defaultquality" 300

// Camera-like pictures: gradients, a moving box and sensor noise.
const std::vector<QImage>& frames()
{
    // Built once, on the first call, and shared by reference afterwards. The benchmarks call
    // frames() before they start a clock so that this work falls outside the figures. The fixed
    // seed gives the same noise in every run, which keeps runs comparable.
    static const std::vector<QImage> made = [] {
        std::vector<QImage> list;
        std::mt19937 rng(42);
        for (int i = 0; i < 48; ++i) {
            QImage picture(kWidth, kHeight, QImage::Format_RGB888);
            for (int y = 0; y < kHeight; ++y) {
                uchar* row = picture.scanLine(y);
                for (int x = 0; x < kWidth; ++x) {
                    // From -8 to 8. The cast to int comes before the subtraction because rng() is
                    // unsigned and would wrap below zero. One value serves all three channels of a
                    // pixel, so the noise is in brightness rather than colour.
                    const int noise = int(rng() % 17) - 8;
                    // A box 239 pixels wide and 199 high that moves 20 pixels to the right with
                    // each picture. Its centre goes from x = 200 to 200 + 47 * 20 = 1140, so its
                    // right edge (1259) stays inside the picture.
                    const bool box = std::abs(x - 200 - i * 20) < 120 && std::abs(y - 360) < 100;
                    // Clamped before the cast to uchar, which would otherwise wrap: at the right
                    // edge 255 + 8 = 263 would become 7, a black speck in a bright area. 1279 and
                    // 719 are the last column and row, so that each gradient reaches 255.
                    row[3 * x] = uchar(std::clamp((x * 255) / 1279 + noise + (box ? 60 : 0), 0, 255));
                    row[3 * x + 1] = uchar(std::clamp((y * 255) / 719 + noise, 0, 255));
                    row[3 * x + 2] = uchar(std::clamp(128 + int(60 * std::sin((x + y + i * 7) / 40.0)) + noise, 0, 255));
                }
            }
            list.push_back(picture);
        }
        return list;
    }();
    return made;
}

// Results that outlive the benchmarks: each benchmark adds to its own members and main prints them
// after the last one. A benchmark left out by --benchmark_filter leaves its vectors empty or its
// figure 0, which is how main knows to skip that part of the report.
struct Figures
{
    std::vector<double> ours, ffmpeg;             // frames per second of each run
    std::vector<double> oursCPU, ffmpegCPU;       // CPU milliseconds per frame of each run
    std::vector<double> sizedCPU, wholeCPU;       // many movies: CPU ms per frame, threads sized / the encoder's own
    std::vector<double> ffSizedCPU, ffWholeCPU;   // the same with ffmpeg processes
    int sizedThreads = 0, wholeThreads = 0;       // the process's threads while the movies were written
    double guiMean = 0, guiP95 = 0, guiMax = 0, guiCPU = 0; // milliseconds per recorded frame
} figures;

// Every frame in ffmpeg's raw form, written once to memory-backed storage so that reading it costs ffmpeg
// what handing us a picture costs us.
QString rawFile(const QString& dir, const std::vector<QImage>& pictures, int count)
{
    // Size and count are in the name because a file found under it is used as it is, without a
    // look at its contents. Anything else that changes the frames would need a place in the name
    // too.
    const QString path = dir + QStringLiteral("/frames-%1x%2-%3.rgb").arg(pictures[0].width()).arg(pictures[0].height()).arg(count);
    if (QFile::exists(path))
        return path;
    QFile raw(path);
    raw.open(QIODevice::WriteOnly);
    for (int n = 1; n <= count; ++n) {
        // The same index, counted from 1, as in runOurs, so both encoders get the same pictures in
        // the same order: picture 1 first, and picture 0 at n = 48.
        const QImage& picture = pictures[size_t(n) % pictures.size()];
        // Written row by row because QImage pads each scan line to a multiple of 4 bytes, while
        // rgb24 input has no padding. Rows of 1280 or 640 pixels need none, but a 642-pixel row
        // takes 1926 bytes of pixels and 1928 in memory.
        for (int y = 0; y < picture.height(); ++y)
            raw.write(reinterpret_cast<const char*>(picture.constScanLine(y)), qint64(picture.width()) * 3);
    }
    return path;
}

// Runs the commands at once and waits for them all; their CPU seconds (user + system) from the kernel's
// accounting of each child, or -1 when one failed.
double runCommands(const std::vector<QString>& commands)
{
    std::vector<pid_t> children;
    for (const QString& command : commands) {
        // Holds the bytes that args points to, so it has to live until posix_spawn returns.
        const QByteArray line = command.toLocal8Bit();
        const char* args[] = {"/bin/sh", "-c", line.constData(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(args), environ) != 0)
            return -1;
        // Nothing is waited for in this loop: the commands must all be running before the first
        // wait, or they would be measured one after another.
        children.push_back(pid);
    }
    double cpu = 0;
    bool ok = true;
    // Waiting in the order of starting is enough, since the loop ends only when the slowest child
    // has. A failed child does not break the loop, so the ones after it are still reaped.
    for (pid_t pid : children) {
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of this one child, unlike getrusage(RUSAGE_CHILDREN), which adds
        // up all children reaped so far. Death by a signal counts as a failure, like a non-zero
        // exit code.
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ok = false;
        cpu += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }
    return ok ? cpu : -1;
}

// The command for one movie. The paths stand in single quotes for the shell, so they must not
// contain one themselves. Preset and tune come from cMovieEncoder, so a change there reaches
// ffmpeg as well.
QString ffmpegCommand(const QString& raw, int width, int height, int64_t bitRate, const QString& out, int threads)
{
    // exec puts ffmpeg in the place of the shell, so the child that runCommands waits for is
    // ffmpeg itself. %3 stands for both the frame rate and -g, which gives a key frame every 8
    // frames, one a second. arg() fills the lowest marker left, so the calls must follow the
    // numbers, and %8 needs its argument even when that is empty: without it the output path would
    // land there.
    return QStringLiteral("exec ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s %1x%2 -r %3 -i '%4' "
                          "-c:v libx264 -preset %5 -tune %6 -b:v %7 -bf 0 -g %3 -pix_fmt yuv420p %8"
                          "-movflags frag_keyframe+empty_moov+default_base_moof -video_track_timescale 600 '%9'")
        .arg(width)
        .arg(height)
        .arg(kFps)
        .arg(raw)
        .arg(QLatin1String(cMovieEncoder::kPreset))
        .arg(QLatin1String(cMovieEncoder::kTune))
        .arg(bitRate)
        .arg(threads > 0 ? QStringLiteral("-threads %1 ").arg(threads) : QString())
        .arg(out);
}

// Threads of the whole process as the kernel counts them, the main thread and the benches' own
// included; -1 when the line is not found.
long long threadsNow()
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toLongLong();
    return -1;
}

// Takes a copy, so the caller's values keep their order. With an even number of values it gives
// the upper of the middle two: 3 for 1, 2, 3, 4. An empty list gives 0, which main reads as "not
// measured".
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Frames per second of one movie through cMovieWriter. The clocks start before the writer exists
// and are read after Finish, so opening and closing the file count, as they do for ffmpeg. The CPU
// is that of the whole process, which takes in the threads the writer starts.
double runOurs(const QString& dir)
{
    const double start = BenchClock::Wall();
    const double cpu = BenchClock::ProcessCPU();
    cMovieWriter writer(QStringLiteral("auto_bench"), (dir + QStringLiteral("/ours.mp4")).toStdString());
    writer.Prepare(nullptr);
    // The writer never waits for room: the bench does, so that every frame is encoded.
    for (int n = 1; n <= kFrames; ++n)
        while (!writer.Append(frames()[size_t(n) % frames().size()], cMovieEncoder::FrameTime(n, kFps),
                              cMovieEncoder::FrameTime(n + 1, kFps) - cMovieEncoder::FrameTime(n, kFps), kFps, kBitRate))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    writer.Finish();
    figures.oursCPU.push_back((BenchClock::ProcessCPU() - cpu) * 1e3 / kFrames);
    return kFrames / (BenchClock::Wall() - start);
}

double runFfmpeg(const QString& dir)
{
    // Made before the clock starts: writing the raw file is the bench's work, not ffmpeg's.
    const QString raw = rawFile(dir, frames(), kFrames);
    const double start = BenchClock::Wall();
    const double cpu = runCommands({ffmpegCommand(raw, kWidth, kHeight, kBitRate, dir + QStringLiteral("/ffmpeg.mp4"), 0)});
    // A failed run gives 0 frames a second and no CPU sample. If the median comes out as 0, main
    // leaves the comparison out.
    if (cpu < 0)
        return 0;
    figures.ffmpegCPU.push_back(cpu * 1e3 / kFrames);
    // The wall time includes starting the process, which is spread over the 240 frames.
    return kFrames / (BenchClock::Wall() - start);
}

void BM_EncodeThroughput(benchmark::State& state)
{
    frames();
    // /dev/shm is kept in memory, so neither side waits for a disk. The folder goes with the
    // object at the end of the benchmark, the raw file and the movies in it.
    QTemporaryDir dir(QStringLiteral("/dev/shm/orlamere-bench-XXXXXX"));
    for (auto _ : state) {
        // Alternating, so both meet the same load on a shared machine.
        const double ours = runOurs(dir.path());
        const double theirs = runFfmpeg(dir.path());
        figures.ours.push_back(ours);
        figures.ffmpeg.push_back(theirs);
        // Reports only our share of the iteration, as seconds: 240 frames at 120 a second are 2 s.
        // ffmpeg's run would otherwise be in the time the library prints. The lower bound keeps
        // the division from a zero rate.
        state.SetIterationTime(kFrames / std::max(ours, 1e-9));
    }
    state.counters["ours_fps"] = median(figures.ours);
    state.counters["ffmpeg_fps"] = median(figures.ffmpeg);
}

// Many cameras recording at once: 640 x 480 movies written side by side, each encoder with threads sized
// for their number (as the writer sizes them) or sizing itself for the whole machine.
constexpr int kMovies = 16;
// 10 s of movie at 8 frames a second; with 16 movies, 1280 frames a run.
constexpr int kSmallFrames = 80;

const std::vector<QImage>& smallFrames()
{
    static const std::vector<QImage> made = [] {
        std::vector<QImage> list;
        // scaled() ignores the aspect ratio by default, so the 16:9 pictures come out as exactly
        // 640 x 480, the size given to both encoders.
        for (const QImage& picture : frames())
            list.push_back(picture.scaled(640, 480));
        return list;
    }();
    return made;
}

// Writes the movies on a thread each, straight through cMovieEncoder rather than cMovieWriter, so
// the thread count can be set by hand. Returns the CPU milliseconds per frame over all the movies;
// with threads at 0 the encoder chooses for itself.
double runMany(const QString& dir, int threads, int* peakThreads)
{
    const int64_t bitRate = int64_t(640) * 480 * kFps * 300 / 1000;
    const double cpu = BenchClock::ProcessCPU();
    std::atomic<int> ready{0};
    std::atomic<long long> peak{0};
    std::vector<std::thread> movies;
    for (int m = 0; m < kMovies; ++m)
        movies.emplace_back([&, m] {
            cMovieEncoder encoder;
            cMovieEncoder::Options options;
            options.width = 640;
            options.height = 480;
            options.fps = kFps;
            options.bitRate = bitRate;
            options.threads = threads;
            encoder.Open((dir + QStringLiteral("/many-%1.mp4").arg(m)).toStdString(), options);
            ++ready;
            for (int n = 1; n <= kSmallFrames; ++n) {
                // Each movie starts at a picture of its own (n + m), so the encoders do not all
                // work on the same one at the same moment. The pictures are only read here, which
                // lets the threads share them.
                encoder.Encode(smallFrames()[size_t(n + m) % smallFrames().size()], cMovieEncoder::FrameTime(n, kFps),
                               cMovieEncoder::FrameTime(n + 1, kFps) - cMovieEncoder::FrameTime(n, kFps));
                // Sampled halfway through each movie, when the encoder has long started its
                // threads and has not yet been finished.
                if (n == kSmallFrames / 2)
                    peak = std::max(peak.load(), threadsNow());
            }
            encoder.Finish();
        });
    // The threads use this function's variables by reference, so it must not return, or read the
    // peak, before they have all ended.
    for (auto& t : movies)
        t.join();
    *peakThreads = int(peak.load());
    return (BenchClock::ProcessCPU() - cpu) * 1e3 / (kMovies * kSmallFrames);
}

double runManyFfmpeg(const QString& dir, int threads)
{
    const int64_t bitRate = int64_t(640) * 480 * kFps * 300 / 1000;
    // One raw file serves all the processes, which only read it; each writes a movie of its own.
    // It is complete before the first of them starts.
    const QString raw = rawFile(dir, smallFrames(), kSmallFrames);
    std::vector<QString> commands;
    for (int m = 0; m < kMovies; ++m)
        commands.push_back(ffmpegCommand(raw, 640, 480, bitRate, dir + QStringLiteral("/ff-%1.mp4").arg(m), threads));
    const double cpu = runCommands(commands);
    return cpu < 0 ? 0 : cpu * 1e3 / (kMovies * kSmallFrames);
}

void BM_ManyMovies(benchmark::State& state)
{
    // Scales the pictures before the first run, so that its process CPU does not include that
    // work.
    smallFrames();
    QTemporaryDir dir(QStringLiteral("/dev/shm/orlamere-bench-XXXXXX"));
    const int sized = cMovieEncoder::ThreadsFor(kMovies, int(std::thread::hardware_concurrency()));
    for (auto _ : state) {
        // All four variants run in each iteration, so a change in the machine's load touches them
        // alike. The time the library prints covers the four together; the counters and main's
        // report hold the figures to compare.
        figures.sizedCPU.push_back(runMany(dir.path(), sized, &figures.sizedThreads));
        figures.wholeCPU.push_back(runMany(dir.path(), 0, &figures.wholeThreads));
        figures.ffSizedCPU.push_back(runManyFfmpeg(dir.path(), sized));
        figures.ffWholeCPU.push_back(runManyFfmpeg(dir.path(), 0));
    }
    state.counters["sized_cpu_ms"] = median(figures.sizedCPU);
    state.counters["whole_cpu_ms"] = median(figures.wholeCPU);
}

// The recorder's part on the GUI thread: AppendFrame at a camera's pace, while the worker encodes.
void BM_GuiThreadCostPerFrame(benchmark::State& state)
{
    frames();
    QTemporaryDir dir;
    XMLModule::XMLRoot = CXML::Create();
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), kFps);
    std::vector<double> costs, cpu;
    for (auto _ : state) {
        auto movie = std::make_shared<cCaptureMovie>();
        movie->name = QStringLiteral("auto_bench");
        movie->MyFolderitem = (dir.path() + QStringLiteral("/gui.mp4")).toStdString();
        movie->SetupMovie();
        for (int n = 0; n < 60; ++n) {
            // The wall clock is outermost, so its figure includes reading the CPU clock. Thread
            // CPU leaves the encoding threads out; the wall time adds what this thread spends
            // waiting or off the processor. A wall figure far above the CPU one points to waiting
            // rather than work.
            const double start = BenchClock::Wall();
            const double startCPU = BenchClock::ThreadCPU();
            movie->AppendFrame(frames()[size_t(n) % frames().size()]);
            cpu.push_back(BenchClock::ThreadCPU() - startCPU);
            costs.push_back(BenchClock::Wall() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(40)); // a 25 fps camera
        }
        // Finishing stays outside the measured calls, and the file is removed only after it.
        movie->Close(true);
        cCaptureMovie::CompleteFinishing();
        std::remove((dir.path() + QStringLiteral("/gui.mp4")).toLocal8Bit().constData());
    }
    double sum = 0;
    for (double c : costs)
        sum += c;
    // Sorted for the percentile and the maximum below: back() is the largest only from here on.
    std::sort(costs.begin(), costs.end());
    double cpuSum = 0;
    for (double c : cpu)
        cpuSum += c;
    figures.guiCPU = cpuSum / double(cpu.size()) * 1e3;
    state.counters["gui_cpu_ms_mean"] = figures.guiCPU;
    figures.guiMean = sum / double(costs.size()) * 1e3;
    // With 60 samples the index is 60 * 95 / 100 = 57, the 58th smallest. The integer division
    // keeps it below the size for any number of samples above 0.
    figures.guiP95 = costs[costs.size() * 95 / 100] * 1e3;
    figures.guiMax = costs.back() * 1e3;
    state.counters["gui_ms_mean"] = figures.guiMean;
    state.counters["gui_ms_p95"] = figures.guiP95;
    state.counters["gui_ms_max"] = figures.guiMax;
}

} // namespace

// The fixed count keeps the library from choosing its own, and three runs give the report a middle
// value. UseManualTime makes it take the time from SetIterationTime.
BENCHMARK(BM_EncodeThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyMovies)->Iterations(3)->Unit(benchmark::kMillisecond);
// One iteration is enough, as it already holds 60 measured frames.
BENCHMARK(BM_GuiThreadCostPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // Has to be set before QApplication is constructed, which is when Qt loads its platform
    // plugin. With it the bench runs on a machine without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Smallest, median and largest of the runs as text, or an empty string when there were none.
    // It sorts its own copy.
    auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? QString() : QStringLiteral("%1 / %2 / %3").arg(v.front(), 0, 'f', 3).arg(median(v), 0, 'f', 3).arg(v.back(), 0, 'f', 3);
    };
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("\nload average %.2f %.2f %.2f; figures min / median / max of the runs\n", load[0], load[1], load[2]);
    const double ours = median(figures.ours), theirs = median(figures.ffmpeg);
    // Both medians must be above 0, so the ratio has a real divisor and a filtered or failed run
    // prints nothing.
    if (ours > 0 && theirs > 0) {
        std::printf("encode 1280x720, %d frames, preset %s, tune %s, %lld bit/s: ours %.1f frames/s, ffmpeg %.1f "
                    "frames/s (wall, median); ratio %.3f (target >= 0.9)\n",
                    kFrames, cMovieEncoder::kPreset, cMovieEncoder::kTune, (long long)kBitRate, ours, theirs, ours / theirs);
        std::printf("  CPU ms per frame: ours %s, ffmpeg from a raw file %s; ratio of medians %.3f\n",
                    qPrintable(spread(figures.oursCPU)), qPrintable(spread(figures.ffmpegCPU)),
                    median(figures.oursCPU) / std::max(1e-9, median(figures.ffmpegCPU)));
    }
    if (!figures.sizedCPU.empty()) {
        // The same call as in BM_ManyMovies, so the report names the thread count the runs used.
        const int sized = cMovieEncoder::ThreadsFor(kMovies, int(std::thread::hardware_concurrency()));
        std::printf("%d movies of 640x480 at once, CPU ms per frame: threads sized (%d each) %s, %d threads in the "
                    "process; encoder's own choice %s, %d threads; sized / own %.3f\n",
                    kMovies, sized, qPrintable(spread(figures.sizedCPU)), figures.sizedThreads,
                    qPrintable(spread(figures.wholeCPU)), figures.wholeThreads,
                    median(figures.sizedCPU) / std::max(1e-9, median(figures.wholeCPU)));
        std::printf("  ffmpeg x%d from a raw file: -threads %d %s, its own choice %s; ratio %.3f\n", kMovies, sized,
                    qPrintable(spread(figures.ffSizedCPU)), qPrintable(spread(figures.ffWholeCPU)),
                    median(figures.ffSizedCPU) / std::max(1e-9, median(figures.ffWholeCPU)));
    }
    if (figures.guiMean > 0)
        std::printf("GUI thread per recorded 720p frame: %.3f ms CPU mean; wall %.3f ms mean, %.3f ms 95th percentile, "
                    "%.3f ms max (target < 1 ms)\n",
                    figures.guiCPU, figures.guiMean, figures.guiP95, figures.guiMax);
    return 0;
}
