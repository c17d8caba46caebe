// Whether a monitor window with every picture filter on holds up other cameras: the built program runs in a
// sandbox with N MJPEG cameras (ffmpeg serving the 640 x 480 camera-like clip at 10 fps each, every stream
// subscribed by a stand-in server), alone and then beside one more camera of the same clip whose monitor
// window is open with every filter on (through the built helper). The other cameras' frames per second
// per stream (from the server's frame notices) are compared between the two, in alternating runs.
// Target: unchanged within 5 %. ADJMON_RUNS (default 3), ADJMON_N (default 8), ADJMON_SECONDS (default 10).
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/TestWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void everyFilterOn(const CXMLRef& r)
{
    for (const char* flag : {"DoScale", "doExposure", "DoShadows", "DoLevels", "DoDenoise", "blur"})
        r->SetBooleanValue(QString::fromLatin1(flag) + QLatin1Char('0'), true);
    const std::pair<const char*, int> values[] = {{"scaleValue", 75},  {"exposure", 105},   {"shadowAmount", 150},
                                                  {"shadowRadiusAmount", 20}, {"brightness", 110}, {"contrast", 120},
                                                  {"saturation", 130}};
    for (const auto& [key, value] : values)
        r->SetIntegervalue(QString::fromLatin1(key) + QLatin1Char('0'), value);
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
    r->SetBooleanValue(QStringLiteral("ViewWindow1Visible"), true); // the monitor window opens at start
}

struct Figures
{
    double perStream = 0; // median frames per second of the plain streams
    double adjusted = 0;  // frames per second of the adjusted stream
    bool ok = false;
};

Figures runProgram(const QString& clip, int n, double seconds, bool withAdjusted)
{
    Figures figures;
    FfmpegCameras cameras;
    if (!cameras.Start(clip, n + (withAdjusted ? 1 : 0))) {
        std::printf("  (ffmpeg cameras did not start)\n");
        return figures;
    }
    FakeTessavaneServer server;
    server.AutoSession = true;
    server.Listen();
    ProgramSandbox sandbox(server);
    for (int i = 0; i < n; ++i)
        sandbox.AddMjpegCamera(QStringLiteral("cam%1").arg(i), *cameras.servers[size_t(i)]);
    if (withAdjusted)
        everyFilterOn(sandbox.AddMjpegCamera(QStringLiteral("adjusted"), *cameras.servers[size_t(n)]));
    QProcess program;
    if (!sandbox.Start(program, server, qEnvironmentVariable("ADJMON_LOG", QProcess::nullDevice()),
                       QStringLiteral("orlamere-adjmon"))) {
        std::printf("  (the program did not open its session)\n");
        return figures;
    }
    RunEventsFor(3000); // connections made, the helper up, buffers grown
    const auto before = FramesByStream(server);
    QElapsedTimer wall;
    wall.start();
    RunEventsFor(int(seconds * 1000));
    const auto after = FramesByStream(server);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    std::vector<double> rates;
    for (int i = 0; i < n; ++i) {
        const double id = sandbox.Ids[size_t(i)];
        const auto was = before.find(id);
        rates.push_back(double(after.count(id) ? after.at(id) : 0) - double(was != before.end() ? was->second : 0));
    }
    std::sort(rates.begin(), rates.end());
    figures.perStream = rates[rates.size() / 2] / elapsed;
    if (withAdjusted) {
        const double id = sandbox.Ids.back();
        const int64_t got = (after.count(id) ? after.at(id) : 0) - (before.count(id) ? before.at(id) : 0);
        figures.adjusted = double(got) / elapsed;
    }
    figures.ok = rates.front() > 0;
    program.terminate();
    if (!program.waitForFinished(20000))
        program.kill();
    return figures;
}

void summary(const char* what, std::vector<double> values, const char* unit)
{
    std::sort(values.begin(), values.end());
    std::printf("  %s: %.3f / %.3f / %.3f%s (min / median / max)\n", what, values.front(), values[values.size() / 2],
                values.back(), unit);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = std::max(1, qEnvironmentVariableIntValue("ADJMON_RUNS") ?: 3);
    const int n = std::max(1, qEnvironmentVariableIntValue("ADJMON_N") ?: 8);
    const double seconds = std::max(2, qEnvironmentVariableIntValue("ADJMON_SECONDS") ?: 10);
    const QTemporaryDir dir;
    const QString clip = MakeCameraClip(dir, 640, 480);

    std::vector<double> alone, beside, adjusted, ratios;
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
        std::printf("run %d, %d camera(s) at 10 fps: %.2f frames/s per stream alone, %.2f beside the adjusted monitor "
                    "window (which shows %.2f); ratio %.3f\n",
                    run + 1, n, a.perStream, b.perStream, b.adjusted, ratios.back());
        std::fflush(stdout);
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    if (!ratios.empty()) {
        std::printf("over %zu run(s), load average %.2f %.2f %.2f:\n", ratios.size(), load[0], load[1], load[2]);
        summary("per-stream frames/s alone", alone, "");
        summary("per-stream frames/s beside the adjusted monitor window", beside, "");
        summary("adjusted stream frames/s", adjusted, "");
        summary("ratio beside / alone", ratios, " (target >= 0.95)");
    }
    return 0;
}
