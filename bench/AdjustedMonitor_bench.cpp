// Whether a monitor window with every picture filter on holds up other cameras: the built program runs in a
// sandbox with N MJPEG cameras (ffmpeg serving a camera-like clip at 10 fps each, every stream
// subscribed by a stand-in server), alone and then beside one more camera of the same clip whose monitor
// window is open with every filter on (through the built helper). The other cameras' frames per second
// per stream (from the server's frame notices) are compared between the two, in alternating runs.
// Target: unchanged within 5 %. ADJMON_RUNS (default 3), ADJMON_N (default 8), ADJMON_SECONDS (default 10),
// ADJMON_SIZE (default 1280x720: at 640 x 480 the round trips of 10 frames a second leave a main thread that
// waits for them enough time to keep the other cameras' rates).
#include "BenchClock.h"
#include "EveryFilter.h"
#include "ProgramSandbox.h"
#include "fixtures/TestWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace {

struct Figures
{
    double perStream = 0; // median frames per second of the plain streams
    double adjusted = 0;  // frames per second of the adjusted stream
    double gap99 = 0;     // 99th percentile of the gaps between a plain stream's notices, ms
    bool ok = false;
};

Figures runProgram(const QString& clip, int n, double seconds, bool withAdjusted)
{
    Figures figures;
    MjpegFleet fleet;
    if (!fleet.Prepare(clip, n, n + (withAdjusted ? 1 : 0)))
        return figures;
    if (withAdjusted) {
        const CXMLRef r = fleet.sandbox->AddMjpegCamera(QStringLiteral("adjusted"), *fleet.cameras.servers.back());
        SetEveryFilter(r, true);
        r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
        r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true); // the monitor window opens at start
    }
    if (!fleet.Launch("ADJMON_LOG", QStringLiteral("orlamere-adjmon")))
        return figures;
    const auto before = FramesByStream(fleet.server);
    const size_t firstPacket = fleet.server.Packets.size();
    QElapsedTimer wall;
    wall.start();
    RunEventsFor(int(seconds * 1000));
    const auto after = FramesByStream(fleet.server);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const std::vector<double>& ids = fleet.sandbox->Ids;
    std::vector<double> rates;
    for (int i = 0; i < n; ++i)
        rates.push_back(double(FramesBetween(before, after, ids[size_t(i)])) / elapsed);
    std::sort(rates.begin(), rates.end());
    figures.perStream = rates[rates.size() / 2];
    if (withAdjusted)
        figures.adjusted = double(FramesBetween(before, after, ids.back())) / elapsed;
    // How late the plain streams' frames come: the gaps between one stream's notices.
    std::map<double, qint64> last;
    std::vector<double> gaps;
    const std::vector<double> plain(ids.begin(), ids.begin() + n);
    for (size_t i = firstPacket; i < fleet.server.Packets.size(); ++i) {
        const auto& packet = fleet.server.Packets[i];
        const double id = packet.command.TargetClassID;
        if (packet.command.Command != "SFrm" || std::find(plain.begin(), plain.end(), id) == plain.end())
            continue;
        if (const auto was = last.find(id); was != last.end())
            gaps.push_back(double(packet.receivedMs - was->second));
        last[id] = packet.receivedMs;
    }
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.empty())
        figures.gap99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
    figures.ok = rates.front() > 0;
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(1, qEnvironmentVariableIntValue("ADJMON_RUNS") ?: 3);
    const int n = std::max(1, qEnvironmentVariableIntValue("ADJMON_N") ?: 8);
    const double seconds = std::max(2, qEnvironmentVariableIntValue("ADJMON_SECONDS") ?: 10);
    const QStringList size = qEnvironmentVariable("ADJMON_SIZE", QStringLiteral("1280x720")).split(QLatin1Char('x'));
    const int width = size.value(0).toInt(), height = size.value(1).toInt();
    if (width < 16 || height < 16 || width > 4096 || height > 4096) {
        std::printf("ADJMON_SIZE is WIDTHxHEIGHT\n");
        return 1;
    }
    const QTemporaryDir dir;
    const QString clip = MakeCameraClip(dir, width, height);

    std::vector<double> alone, beside, adjusted, ratios, gapsAlone, gapsBeside;
    for (int run = 0; run < runs; ++run) {
        const Figures a = runProgram(clip, n, seconds, false);
        const Figures b = runProgram(clip, n, seconds, true);
        if (!a.ok || !b.ok) {
            std::printf("run %d: a stream sent nothing\n", run + 1);
            continue;
        }
        alone.push_back(a.perStream);
        beside.push_back(b.perStream);
        adjusted.push_back(b.adjusted);
        ratios.push_back(b.perStream / a.perStream);
        gapsAlone.push_back(a.gap99);
        gapsBeside.push_back(b.gap99);
        std::printf("run %d, %d camera(s) of %dx%d at 10 fps: %.2f frames/s per stream alone, %.2f beside the adjusted monitor "
                    "window (which shows %.2f); ratio %.3f; 99th percentile gap between a stream's frames %.0f ms alone, %.0f "
                    "beside\n",
                    run + 1, n, width, height, a.perStream, b.perStream, b.adjusted, ratios.back(), a.gap99, b.gap99);
        std::fflush(stdout);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    if (!ratios.empty()) {
        std::printf("over %zu run(s), load average %.2f %.2f %.2f:\n", ratios.size(), load[0], load[1], load[2]);
        BenchClock::PrintSpread("per-stream frames/s alone", alone, "");
        BenchClock::PrintSpread("per-stream frames/s beside the adjusted monitor window", beside, "");
        BenchClock::PrintSpread("adjusted stream frames/s", adjusted, "");
        BenchClock::PrintSpread("ratio beside / alone", ratios, " (target >= 0.95)");
        BenchClock::PrintSpread("99th percentile gap between a plain stream's frames alone", gapsAlone, " ms");
        BenchClock::PrintSpread("the same beside the adjusted monitor window", gapsBeside, " ms");
    }
    return 0;
}
