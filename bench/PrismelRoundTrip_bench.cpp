// The Prismel round trip: a 1280 x 720 JPEG request posted into the region and the reply awaited, with every
// switch off and with every filter on, next to the same work done in-process (ProcessImage on a region of
// this process). Prints both and their ratio.
#include "helper/Prismel.h"
#include "helper/PrismelChannel.h"

#include <QCoreApplication>
#include <QProcess>

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace PrismelChannel;

namespace {

std::vector<uint8_t> MakeJPEG(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / width), p[1] = uint8_t(y * 255 / height), p[2] = uint8_t((x ^ y) & 0xFF);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

Parameters AllOn()
{
    Parameters p;
    p.DoScale = true, p.scaleValue = 75;
    p.doExposure = true, p.exposure = 105;
    p.DoShadows = true, p.shadowAmount = 150, p.shadowRadiusAmount = 20;
    p.DoLevels = true, p.brightness = 110, p.contrast = 120, p.saturation = 130;
    p.DoDenoise = true;
    p.blur = true;
    return p;
}

struct Fixture
{
    std::unique_ptr<Region> region;
    std::unique_ptr<View> view;
    std::vector<uint8_t> jpeg = MakeJPEG(1280, 720);

    explicit Fixture(const std::string& name)
    {
        bool created = false;
        region = Region::CreateOrOpen(name, created);
        region->Prepare(kRegionSize);
        view = region->MapView(kRegionSize);
    }
    ~Fixture() { region->Unlink(); }
};

std::unique_ptr<Fixture> gRegion;
std::unique_ptr<QProcess> gPrismel;
std::map<std::string, double> gTimes; // seconds per iteration by benchmark name

void RoundTrip(benchmark::State& state, bool allOn)
{
    uint8_t* base = gRegion->view->Memory();
    const Parameters p = allOn ? AllOn() : Parameters{};
    for (auto _ : state) {
        PostJPEGRequest(base, gRegion->jpeg.data(), uint32_t(gRegion->jpeg.size()), p);
        while (LoadState(base) == kPosted)
            std::this_thread::yield();
        if (LoadState(base) != kReplyReady)
            state.SkipWithError("the helper failed the request");
    }
}

void InProcess(benchmark::State& state, bool allOn)
{
    uint8_t* base = gRegion->view->Memory();
    const Parameters p = allOn ? AllOn() : Parameters{};
    for (auto _ : state) {
        WriteJPEGRequest(base, gRegion->jpeg.data(), uint32_t(gRegion->jpeg.size()), p);
        StoreState(base, kPosted);
        Prismel::Globals::ProcessImage();
        if (LoadState(base) != kReplyReady)
            state.SkipWithError("the request failed");
    }
}

class Collect : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.iterations > 0)
                gTimes[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::string name = "orlamere-bench-" + std::to_string(QCoreApplication::applicationPid());
    qputenv("ORLAMERE_PRISMEL_REGION", QByteArray::fromStdString(name.substr(0)));
    gRegion = std::make_unique<Fixture>(PosixRegionName());

    gPrismel = std::make_unique<QProcess>();
    gPrismel->setProcessChannelMode(QProcess::ForwardedChannels);
    gPrismel->start(QStringLiteral(ORLAMERE_BINARY_DIR "/prismel"), {});
    gPrismel->waitForStarted(10000);

    Prismel::Globals::sharedMemory = Region::Open(PosixRegionName());
    benchmark::RegisterBenchmark("RoundTrip/all_off", RoundTrip, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RoundTrip/all_on", RoundTrip, true)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    Collect reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The helper leaves the region before the in-process runs use it.
    StoreState(gRegion->view->Memory(), kQuit);
    gPrismel->waitForFinished(10000);
    StoreState(gRegion->view->Memory(), kIdle);
    Prismel::Globals::checkForWork();
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("InProcess/all_off", InProcess, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("InProcess/all_on", InProcess, true)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    for (const char* which : {"all_off", "all_on"}) {
        const double trip = gTimes[std::string("RoundTrip/") + which];
        const double local = gTimes[std::string("InProcess/") + which];
        if (trip > 0 && local > 0)
            std::printf("%s: round trip %.2f ms, in-process %.2f ms, ratio %.2f\n", which, trip * 1e3, local * 1e3,
                        trip / local);
    }
    Prismel::Globals::Reset();
    gRegion.reset();
    benchmark::Shutdown();
    return 0;
}
