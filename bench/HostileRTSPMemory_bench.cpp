// What a hostile RTSP server costs the program in memory over minutes: the built program runs in a sandbox with
// one RTSP camera (its own open time-out and retry period) on a scripted server of the tests' (a reply without
// end, a body of 2 GB promised, a byte a second, no answer, RTP where the stream was not set up, units the
// depayloader refuses, a TEARDOWN never answered), over TCP, UDP or TLS, and credentials in both the user
// information and the query of its URL. Its resident size is read from /proc: once its session with the stand-in server is open, after the
// first minute and at the end; beside them the peak, the connections the camera made to the scripted server and
// the lines of the program's log that show a credential. Target: the size after a minute and at the end
// within a few MB of each other, whatever the server does, and no credential in any line. The after-play rows
// have the server play a real stream first and then send an answer without end on its RTSP connection; for
// them, and every row, the program's threads and descriptors at 30 s and at the end, and how long it takes to
// quit. Under a redirection loop, the DESCRIBE requests a second.
// One benchmark a row ("Hostile/<script>/<transport>"), so that rows run in processes of their own with
// --benchmark_filter. HOSTILE_SECONDS (default 240), HOSTILE_LOG (the program's standard error, default a
// temporary file read for secrets).
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/ScriptedRTSPServer.h"
#include "fixtures/SelfMadeCertificate.h"
#include "fixtures/TestWait.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Script = ScriptedRTSPServer::Script;
using Transport = ScriptedRTSPServer::Transport;

constexpr qint64 kPromisedBody = 2000000000;

// The resident size of a process in MB; 0 once it is gone.
double residentMB(long long pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// A figure of /proc/<pid>/status ("Threads:"); 0 once the process is gone.
int statusFigure(long long pid, const char* name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name))
            return line.mid(int(strlen(name))).trimmed().toInt();
    return 0;
}

int descriptorsOf(long long pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

const QString& certificate()
{
    static const QTemporaryDir folder;
    static const QString made = Fixtures::SelfMadeCertificate(folder);
    return made;
}

void hostile(benchmark::State& state, Script script, Transport transport, const char* name)
{
    if (transport == Transport::TLS && certificate().isEmpty()) {
        state.SkipWithError("no openssl to make the camera's certificate");
        return;
    }
    const int seconds = std::max(10, qEnvironmentVariableIntValue("HOSTILE_SECONDS") ?: 240);
    for (auto _ : state) {
        ScriptedRTSPServer rtsp(script, transport, certificate());
        // The largest body a server may promise: the client must not keep a reserve for it across tries.
        rtsp.AnnounceBody(kPromisedBody);
        FakeTessavaneServer server;
        server.AutoSession = true;
        server.Listen();
        ProgramSandbox sandbox(server);
        const CXMLRef camera = sandbox.AddCamera(QStringLiteral("RTSP"), QStringLiteral("cam"));
        camera->SetStringValue(QStringLiteral("Path"), rtsp.Url(QStringLiteral("admin:S3crUser"),
                                                                QStringLiteral("?user=admin&password=S3crQuery")));
        const QTemporaryDir logs;
        const QString log = qEnvironmentVariable("HOSTILE_LOG", logs.filePath(QStringLiteral("stderr.txt")));
        QProcess program;
        if (!sandbox.Start(program, server, log, QStringLiteral("orlamere-hostile"))) {
            state.SkipWithError("the program did not open its session");
            return;
        }
        const long long pid = program.processId();
        const double start = residentMB(pid);
        double minute = 0, peak = start, at30 = 0;
        int threads30 = 0, fds30 = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < seconds * 1000LL) {
            RunEventsFor(1000);
            const double now = residentMB(pid);
            peak = std::max(peak, now);
            if (minute == 0 && clock.elapsed() >= 60000)
                minute = now;
            if (at30 == 0 && clock.elapsed() >= 30000) {
                at30 = now;
                threads30 = statusFigure(pid, "Threads:");
                fds30 = descriptorsOf(pid);
            }
        }
        const double end = residentMB(pid);
        const int threadsEnd = statusFigure(pid, "Threads:"), fdsEnd = descriptorsOf(pid);
        const int connections = rtsp.Connections();
        const double describesPerSecond = rtsp.Describes() / (double(clock.elapsed()) / 1000);
        QElapsedTimer quit;
        quit.start();
        StopProgram(program);
        const double quitMs = double(quit.elapsed());
        int secrets = 0, lines = 0;
        QFile written(log);
        if (written.open(QIODevice::ReadOnly))
            for (const QByteArray& line : written.readAll().split('\n')) {
                lines += !line.isEmpty();
                secrets += line.contains("S3cr") || line.contains("admin");
            }
        state.counters["start_MB"] = start;
        state.counters["minute_MB"] = minute;
        state.counters["end_MB"] = end;
        state.counters["peak_MB"] = peak;
        state.counters["connections"] = connections;
        state.counters["secret_lines"] = secrets;
        state.counters["threads_30s"] = threads30;
        state.counters["threads_end"] = threadsEnd;
        state.counters["fds_30s"] = fds30;
        state.counters["fds_end"] = fdsEnd;
        state.counters["quit_ms"] = quitMs;
        state.counters["describes_per_s"] = describesPerSecond;
        double load[3] = {0, 0, 0};
        getloadavg(load, 3);
        std::printf("%s: RSS %.1f MB at the start, %.1f at 30 s, %.1f after a minute, %.1f after %d s (peak %.1f); "
                    "threads %d at 30 s, %d at the end; descriptors %d at 30 s, %d at the end; %d connections; "
                    "%.1f DESCRIBE a second; quit in %.0f ms; %d log lines, %d with a secret; load average %.2f %.2f %.2f\n",
                    name, start, at30, minute, end, seconds, peak, threads30, threadsEnd, fds30, fdsEnd, connections,
                    describesPerSecond, quitMs, lines, secrets, load[0], load[1], load[2]);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const struct
    {
        const char* name;
        Script script;
        Transport transport;
    } rows[] = {
        {"Hostile/EndlessHeaders/TCP", Script::EndlessHeaders, Transport::TCP},
        {"Hostile/EndlessHeaders/UDP", Script::EndlessHeaders, Transport::UDP},
        {"Hostile/EndlessHeaders/TLS", Script::EndlessHeaders, Transport::TLS},
        {"Hostile/EndlessBody/TCP", Script::EndlessBody, Transport::TCP},
        {"Hostile/EndlessBody/UDP", Script::EndlessBody, Transport::UDP},
        {"Hostile/EndlessBody/TLS", Script::EndlessBody, Transport::TLS},
        {"Hostile/ByteASecond/TCP", Script::ByteASecond, Transport::TCP},
        {"Hostile/ByteASecond/UDP", Script::ByteASecond, Transport::UDP},
        {"Hostile/ByteASecond/TLS", Script::ByteASecond, Transport::TLS},
        {"Hostile/NoAnswer/TCP", Script::NoAnswer, Transport::TCP},
        {"Hostile/NoAnswer/UDP", Script::NoAnswer, Transport::UDP},
        {"Hostile/NoAnswer/TLS", Script::NoAnswer, Transport::TLS},
        {"Hostile/WrongChannel/TCP", Script::WrongChannel, Transport::TCP},
        {"Hostile/WrongChannel/UDP", Script::WrongChannel, Transport::UDP},
        {"Hostile/AudioOnly/TCP", Script::AudioOnly, Transport::TCP},
        {"Hostile/Type27/TCP", Script::Type27, Transport::TCP},
        {"Hostile/Type27/UDP", Script::Type27, Transport::UDP},
        {"Hostile/NoTeardownAnswer/TCP", Script::NoTeardownAnswer, Transport::TCP},
        {"Hostile/NoTeardownAnswer/UDP", Script::NoTeardownAnswer, Transport::UDP},
        {"AfterPlay/EndlessHeaders/TCP", Script::PlayThenEndlessHeaders, Transport::TCP},
        {"AfterPlay/EndlessHeaders/UDP", Script::PlayThenEndlessHeaders, Transport::UDP},
        {"AfterPlay/EndlessHeaders/TLS", Script::PlayThenEndlessHeaders, Transport::TLS},
        {"AfterPlay/EndlessBody/TCP", Script::PlayThenEndlessBody, Transport::TCP},
        {"AfterPlay/EndlessBody/UDP", Script::PlayThenEndlessBody, Transport::UDP},
        {"AfterPlay/EndlessBody/TLS", Script::PlayThenEndlessBody, Transport::TLS},
        {"Hostile/RedirectLoop/TCP", Script::RedirectLoop, Transport::TCP},
    };
    for (const auto& row : rows)
        benchmark::RegisterBenchmark(row.name, hostile, row.script, row.transport, row.name)
            ->Iterations(1)
            ->Unit(benchmark::kSecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
