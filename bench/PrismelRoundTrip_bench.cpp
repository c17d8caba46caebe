// The Prismel round trip: one 1280 x 720 JPEG frame, with every switch off and with every filter on,
// - through the full client (DoPictureManipulation with its waits, a picture built from the reply),
// - posted into the region by hand and the reply awaited,
// - served in-process (ProcessImage on a region of this process: the helper's own time),
// next to a bare TurboJPEG decode of the same frame. Prints the figures, the ratios and their targets.
#include "app/AllocatorSetting.h"
#include "app/iCamInterface.h"
#include "helper/Prismel.h"
#include "helper/PrismelChannel.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"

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

// Fills an RGB picture from its coordinates and compresses it, so the input needs no file and has
// the same pixels on every run. Red ramps across and green ramps down: at x = 640 of 1280, red is
// 640 * 255 / 1280 = 127. The XOR in blue adds fine detail that plain ramps would lack.
std::vector<uint8_t> MakeJPEG(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Rows are packed without padding, so pixel (1, 1) of a 1280 wide picture starts at
            // byte (1280 + 1) * 3 = 3843.
            uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = uint8_t(x * 255 / width), p[1] = uint8_t(y * 255 / height), p[2] = uint8_t((x ^ y) & 0xFF);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 tells TurboJPEG that rows are width * 3 bytes apart. With out null and size 0 the
    // library allocates the output itself, which is why it must be released with tjFree, after the
    // bytes are copied into the vector.
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

// VFlip, highlightAmount, NoiseLevel, noiseSharpness and blurRadius are not set here and keep the
// defaults of Parameters.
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

// Encoded once during static initialization, outside the timed loops. The decode, the client and
// both region benchmarks read these same bytes, which makes their times comparable.
std::vector<uint8_t> gJPEG = MakeJPEG(1280, 720);

// Owns the region and this process's mapping of it for the runs that bypass the client. The view
// is declared after the region, so it is destroyed first.
struct Fixture
{
    std::unique_ptr<Region> region;
    std::unique_ptr<View> view;
    std::vector<uint8_t>& jpeg = gJPEG;

    explicit Fixture(const std::string& name)
    {
        bool created = false;
        // The created flag is not looked at: a new region and an existing one are prepared and
        // mapped the same way.
        region = Region::CreateOrOpen(name, created);
        region->Prepare(kRegionSize);
        view = region->MapView(kRegionSize);
    }
    // The destructor body runs before the members go, so the name is removed while the region
    // object is still alive.
    ~Fixture() { region->Unlink(); }
};

// The stream the client adjusts: only its settings record is asked for.
class BenchCamera : public iCamInterface
{
public:
    CXMLRef record = CXML::Create(QStringLiteral("Camera"));
    void SetEnabled(bool) override {}
    QImage GetImage(double) override { return {}; }
    void LoadFromXML(const CXMLRef&) override {}
    void ShowSetupWindow() override {}
    int32_t GetStreamCount() override { return 1; }
    void ShowMonitorWindow(int32_t, bool) override {}
    QString GetStatus() override { return {}; }
    void MonitorWindowClosed(int32_t) override {}
    CXMLRef GetXML() override { return record; }
    QString GetStreamName(double, int32_t& index) override
    {
        index = 0;
        return QStringLiteral("Bench");
    }
    QByteArray GetImageData(double) override { return {}; }
    void RetryTimerCallback() override {}
    bool GetStreamEnabled(double) override { return true; }
    void SetFPS(double) override {}
    bool manageAutoRecord(bool, double, const QString&) override { return false; }
    double getRecordUnitID(int32_t) override { return 0; }
    std::vector<QImage> getPreRollImages(int32_t) override { return {}; }
};

// Writes amounts as well as switches, even for filters that are off. Each key gets the suffix 0,
// so an exposure of 105 is stored as "exposure0" = 105.
void StoreSettings(const CXMLRef& r, const Parameters& p)
{
    auto flag = [&](const char* key, bool v) { r->SetBooleanValue(QString::fromLatin1(key) + "0", v); };
    auto value = [&](const char* key, int v) { r->SetIntegervalue(QString::fromLatin1(key) + "0", v); };
    flag("DoScale", p.DoScale), value("scaleValue", p.scaleValue), flag("VFlip", p.VFlip);
    flag("doExposure", p.doExposure), value("exposure", p.exposure), flag("DoShadows", p.DoShadows);
    value("highlightAmount", p.highlightAmount), value("shadowAmount", p.shadowAmount);
    value("shadowRadiusAmount", p.shadowRadiusAmount), flag("DoLevels", p.DoLevels), value("brightness", p.brightness);
    value("contrast", p.contrast), value("saturation", p.saturation), flag("DoDenoise", p.DoDenoise);
    value("NoiseLevel", p.NoiseLevel), value("noiseSharpness", p.noiseSharpness), flag("blur", p.blur);
    value("blurRadius", p.blurRadius);
}

// The settings and the QByteArray copy of the frame are made before the loop, so neither is timed.
// The work image lives outside the loop too and is handed to every call.
void Client(benchmark::State& state, bool allOn)
{
    BenchCamera camera;
    StoreSettings(camera.record, allOn ? AllOn() : Parameters{});
    const QByteArray jpeg(reinterpret_cast<const char*>(gJPEG.data()), qsizetype(gJPEG.size()));
    QImage work;
    for (auto _ : state) {
        const QImage picture = PictureManipulation::DoPictureManipulation(jpeg, QImage(), 0, &camera, nullptr, work);
        // A picture 240 pixels wide counts as a failure just like a null one; the source frame is
        // 1280 wide. SkipWithError does not leave the loop body, so the rest of this pass still
        // runs.
        if (picture.isNull() || picture.width() == 240)
            state.SkipWithError("the helper did not adjust the frame");
        benchmark::DoNotOptimize(picture.constBits());
    }
}

// The baseline for the printed ratios. The handle and the 1280 * 720 * 4 = 3,686,400 byte output
// are set up before the loop, leaving only decompression in the timing.
void Decode(benchmark::State& state)
{
    tjhandle tj = tjInitDecompress();
    std::vector<uint8_t> rgba(size_t(1280) * 720 * 4);
    for (auto _ : state) {
        if (tjDecompress2(tj, gJPEG.data(), gJPEG.size(), rgba.data(), 1280, 0, 720, TJPF_RGBA, 0) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(rgba.data());
    }
    tjDestroy(tj);
}

std::unique_ptr<Fixture> gRegion;
std::unique_ptr<QProcess> gPrismel;
std::map<std::string, double> gTimes; // seconds per iteration by benchmark name

// Needs gRegion mapped and the helper process running. The reply's state is checked but its pixels
// are not read, so no picture building is included in the time.
void RoundTrip(benchmark::State& state, bool allOn)
{
    uint8_t* base = gRegion->view->Memory();
    const Parameters p = allOn ? AllOn() : Parameters{};
    for (auto _ : state) {
        PostJPEGRequest(base, gRegion->jpeg.data(), uint32_t(gRegion->jpeg.size()), p);
        // Polls without sleeping, so no timer delay is added to the figure. Any state other than
        // kPosted ends the wait, and the check below sorts success from failure.
        while (LoadState(base) == kPosted)
            std::this_thread::yield();
        if (LoadState(base) != kReplyReady)
            state.SkipWithError("the helper failed the request");
    }
}

// Runs the request on the calling thread, so there is no hand-over between processes in the time.
// The helper process must have left the region, and Prismel::Globals::sharedMemory must be open.
void InProcess(benchmark::State& state, bool allOn)
{
    uint8_t* base = gRegion->view->Memory();
    const Parameters p = allOn ? AllOn() : Parameters{};
    for (auto _ : state) {
        WriteJPEGRequest(base, gRegion->jpeg.data(), uint32_t(gRegion->jpeg.size()), p);
        // Replaces the kReplyReady left by the previous pass, so the check below speaks for this
        // request.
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
        // Seconds per iteration by name; with repetitions, the median stands for the name.
        for (const Run& run : runs) {
            // The adjusted time is in the benchmark's own unit, milliseconds for all those
            // registered here, so 6 becomes 0.006 s. The branch below divides the raw accumulated
            // seconds by the iterations instead.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                gTimes[run.run_name.str()] = run.GetAdjustedRealTime() / 1e3;
            else if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                gTimes[run.run_name.str()] = run.real_accumulated_time / double(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    FixAllocatorThreshold();
    QCoreApplication app(argc, argv);
    const std::string name = "orlamere-bench-" + std::to_string(QCoreApplication::applicationPid());
    // Must be set before any helper starts, because a child process inherits the environment. The
    // process ID in the name keeps two simultaneous bench runs apart.
    qputenv("ORLAMERE_PRISMEL_REGION", QByteArray::fromStdString(name));
    benchmark::Initialize(&argc, argv);
    Collect reporter;

    // The program's own client against the built helper, as at launch.
    PictureManipulation::HelperPathOverride = QStringLiteral(ORLAMERE_BINARY_DIR "/prismel");
    PictureManipulation::setupCoreImage();
    benchmark::RegisterBenchmark("Decode/turbojpeg", Decode)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Client/all_off", Client, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Client/all_on", Client, true)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PictureManipulation::shutdownHelper();
    PictureManipulation::Release();
    // RunSpecifiedBenchmarks runs whatever is still registered, so without this the client
    // benchmarks would run again after their helper was shut down.
    benchmark::ClearRegisteredBenchmarks();

    gRegion = std::make_unique<Fixture>(PosixRegionName());
    gPrismel = std::make_unique<QProcess>();
    gPrismel->setProcessChannelMode(QProcess::ForwardedChannels);
    gPrismel->start(QStringLiteral(ORLAMERE_BINARY_DIR "/prismel"), {});
    gPrismel->waitForStarted(10000);

    // Opens by name the region that the Fixture above created, so it has to come after it.
    Prismel::Globals::sharedMemory = Region::Open(PosixRegionName());
    benchmark::RegisterBenchmark("RoundTrip/all_off", RoundTrip, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RoundTrip/all_on", RoundTrip, true)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // The helper leaves the region before the in-process runs use it.
    StoreState(gRegion->view->Memory(), kQuit);
    gPrismel->waitForFinished(10000);
    // Written only after the wait: an earlier kIdle could overwrite kQuit before the helper had
    // seen it.
    StoreState(gRegion->view->Memory(), kIdle);
    Prismel::Globals::checkForWork();
    benchmark::ClearRegisteredBenchmarks();
    benchmark::RegisterBenchmark("InProcess/all_off", InProcess, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("InProcess/all_on", InProcess, true)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Indexing the map yields 0 for a benchmark that left no time, for instance one excluded by a
    // filter argument. The tests for > 0 below then skip the lines that would divide by it or
    // subtract it.
    const double decode = gTimes["Decode/turbojpeg"];
    std::printf("\nbare TurboJPEG decode of the 1280 x 720 frame: %.2f ms\n", decode * 1e3);
    for (const auto& [which, target] : {std::pair{"all_off", 1.5}, std::pair{"all_on", 6.0}}) {
        const double client = gTimes[std::string("Client/") + which];
        const double trip = gTimes[std::string("RoundTrip/") + which];
        const double local = gTimes[std::string("InProcess/") + which];
        // With a decode of 4 ms and a client time of 6 ms this prints 1.50x. Targets are only
        // printed; missing one does not change the exit code.
        if (client > 0 && decode > 0)
            std::printf("%s: client %.2f ms = %.2fx the decode (target <= %.1fx)\n", which, client * 1e3,
                        client / decode, target);
        if (client > 0 && local > 0)
            std::printf("%s: helper's own work %.2f ms, round trip by hand %.2f ms; the client adds %.2f ms "
                        "(target <= 2 ms)\n",
                        which, local * 1e3, trip * 1e3, (client - local) * 1e3);
    }
    Prismel::Globals::Reset();
    // Unmaps and unlinks the region here, inside main, instead of leaving it to the destruction of
    // globals.
    gRegion.reset();
    benchmark::Shutdown();
    return 0;
}
