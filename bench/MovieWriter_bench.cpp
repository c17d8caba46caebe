// The movie writer on 1280 x 720 frames: encode throughput against the ffmpeg command line's libx264 with
// the same preset, bit rate, key-frame interval, fragmenting and frames (raw RGB piped in, so it converts
// the pixels as we do), run alternately in one process; and what a recorded frame costs the GUI thread.
#include "recording/MovieCapture.h"
#include "recording/cCaptureMovie.h"
#include "recording/cMovieWriter.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>

#include "BenchClock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdio.h>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 240;
constexpr int kFps = 8;
constexpr int64_t kBitRate = int64_t(kWidth) * kHeight * kFps * 300 / 1000; // "defaultquality" 300

// Camera-like pictures: gradients, a moving box and sensor noise.
const std::vector<QImage>& frames()
{
    static const std::vector<QImage> made = [] {
        std::vector<QImage> list;
        std::mt19937 rng(42);
        for (int i = 0; i < 48; ++i) {
            QImage picture(kWidth, kHeight, QImage::Format_RGB888);
            for (int y = 0; y < kHeight; ++y) {
                uchar* row = picture.scanLine(y);
                for (int x = 0; x < kWidth; ++x) {
                    const int noise = int(rng() % 17) - 8;
                    const bool box = std::abs(x - 200 - i * 20) < 120 && std::abs(y - 360) < 100;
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

struct Figures
{
    std::vector<double> ours, ffmpeg; // frames per second of each run
    double guiMean = 0, guiP95 = 0, guiMax = 0, guiCPU = 0; // milliseconds per recorded frame
} figures;

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double runOurs(const QString& dir)
{
    const double start = BenchClock::Wall();
    cMovieWriter writer(QStringLiteral("auto_bench"), (dir + QStringLiteral("/ours.mp4")).toStdString());
    writer.Prepare(nullptr);
    for (int n = 1; n <= kFrames; ++n)
        writer.Append(frames()[size_t(n) % frames().size()], cMovieEncoder::FrameTime(n, kFps),
                      cMovieEncoder::FrameTime(n + 1, kFps) - cMovieEncoder::FrameTime(n, kFps), kFps, kBitRate);
    writer.Finish();
    return kFrames / (BenchClock::Wall() - start);
}

double runFfmpeg(const QString& dir)
{
    const QString command =
        QStringLiteral("ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt rgb24 -s 1280x720 -r 8 -i - "
                       "-c:v libx264 -preset %1 -tune %4 -b:v %2 -bf 0 -g 8 -pix_fmt yuv420p "
                       "-movflags frag_keyframe+empty_moov+default_base_moof -video_track_timescale 600 '%3/ffmpeg.mp4'")
            .arg(QLatin1String(cMovieEncoder::kPreset))
            .arg(kBitRate)
            .arg(dir)
            .arg(QLatin1String(cMovieEncoder::kTune));
    const double start = BenchClock::Wall();
    FILE* pipe = ::popen(command.toLocal8Bit().constData(), "w");
    if (!pipe)
        return 0;
    for (int n = 1; n <= kFrames; ++n) {
        const QImage& picture = frames()[size_t(n) % frames().size()];
        for (int y = 0; y < kHeight; ++y)
            std::fwrite(picture.constScanLine(y), 1, size_t(kWidth) * 3, pipe);
    }
    const int status = ::pclose(pipe);
    return status == 0 ? kFrames / (BenchClock::Wall() - start) : 0;
}

void BM_EncodeThroughput(benchmark::State& state)
{
    frames();
    QTemporaryDir dir;
    for (auto _ : state) {
        // Alternating, so both meet the same load on a shared machine.
        const double ours = runOurs(dir.path());
        const double theirs = runFfmpeg(dir.path());
        figures.ours.push_back(ours);
        figures.ffmpeg.push_back(theirs);
        state.SetIterationTime(kFrames / std::max(ours, 1e-9));
    }
    state.counters["ours_fps"] = median(figures.ours);
    state.counters["ffmpeg_fps"] = median(figures.ffmpeg);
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
            const double start = BenchClock::Wall();
            const double startCPU = BenchClock::ThreadCPU();
            movie->AppendFrame(frames()[size_t(n) % frames().size()]);
            cpu.push_back(BenchClock::ThreadCPU() - startCPU);
            costs.push_back(BenchClock::Wall() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(40)); // a 25 fps camera
        }
        movie->Close(true);
        std::remove((dir.path() + QStringLiteral("/gui.mp4")).toLocal8Bit().constData());
    }
    double sum = 0;
    for (double c : costs)
        sum += c;
    std::sort(costs.begin(), costs.end());
    double cpuSum = 0;
    for (double c : cpu)
        cpuSum += c;
    figures.guiCPU = cpuSum / double(cpu.size()) * 1e3;
    state.counters["gui_cpu_ms_mean"] = figures.guiCPU;
    figures.guiMean = sum / double(costs.size()) * 1e3;
    figures.guiP95 = costs[costs.size() * 95 / 100] * 1e3;
    figures.guiMax = costs.back() * 1e3;
    state.counters["gui_ms_mean"] = figures.guiMean;
    state.counters["gui_ms_p95"] = figures.guiP95;
    state.counters["gui_ms_max"] = figures.guiMax;
}

} // namespace

BENCHMARK(BM_EncodeThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiThreadCostPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double ours = median(figures.ours), theirs = median(figures.ffmpeg);
    if (ours > 0 && theirs > 0)
        std::printf("\nencode 1280x720, %d frames, preset %s, tune %s, %lld bit/s: ours %.1f frames/s, ffmpeg %.1f "
                    "frames/s; ratio %.3f (target >= 0.9)\n",
                    kFrames, cMovieEncoder::kPreset, cMovieEncoder::kTune, (long long)kBitRate, ours, theirs, ours / theirs);
    if (figures.guiMean > 0)
        std::printf("GUI thread per recorded 720p frame: %.3f ms CPU mean; wall %.3f ms mean, %.3f ms 95th percentile, "
                    "%.3f ms max (target < 1 ms)\n",
                    figures.guiCPU, figures.guiMean, figures.guiP95, figures.guiMax);
    return 0;
}
