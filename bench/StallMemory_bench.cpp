// What a stalled helper costs in memory, and whether the program gives it back: the built program runs in a
// sandbox with N adjusted ("Flip Vertically", a "small" caption) RTSP cameras reading one 3840 x 2160 H.264
// stream at 10 fps from GStreamer's server, "FPS" 10, every stream subscribed by the stand-in server and,
// when asked, recorded. Once it runs steadily, every helper it has is stopped (SIGSTOP, and so is each one it
// starts meanwhile) for STALL_SECONDS, then continued. Its resident size is read from /proc every 0.5 s:
// before the stall (the median of the last 5 s), the peak during it, and STALL_AFTER s after the helpers were
// continued (the median of that stretch's last 5 s); apart, what glibc's per-thread arenas hold (anonymous
// mappings on 64 MB boundaries) and the main heap. A second stall (STALL_REPEAT=2) tells a peak kept from a
// leak. Target: back within a few tens of MB of where it was.
// STALL_CAMERAS (default 3), STALL_SECONDS (default 60), STALL_AFTER (default 30), STALL_RECORD (0: no, 1: yes,
// default both, one run each), STALL_REPEAT (default 1), STALL_SIZE (default 3840x2160), STALL_LOG (the program's
// standard error, default none), STALL_TRACE=1: a line per sample, STALL_MAPS=1: the large blocks by size,
// STALL_PLAIN=1: the cameras without adjustments (their steady size).
#include "BenchClock.h"
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/RTSPTestServer.h"
#include "fixtures/TestWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Memory
{
    double rss = 0, arenas = 0, heap = 0; // MB
};

// A mapping as its header line in /proc/<pid>/smaps gives it (the path without its leading spaces).
struct Mapping
{
    unsigned long long start = 0, end = 0;
    std::string perms, inode, path;
};

// Reads a mapping's header line; false for the lines that follow one.
bool mappingHeader(const std::string& line, Mapping& m)
{
    if (line.empty() || !std::isxdigit(static_cast<unsigned char>(line[0])) || line.find('-') >= 17)
        return false;
    std::istringstream fields(line);
    std::string range, offset, dev;
    fields >> range >> m.perms >> offset >> dev >> m.inode;
    std::getline(fields, m.path);
    m.path.erase(0, m.path.find_first_not_of(' '));
    m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    return true;
}

// The process's resident size, and of it what the per-thread arenas and the main heap hold.
Memory memoryOf(long long pid)
{
    Memory m;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    enum class Kind { Other, Arena, Heap } kind = Kind::Other;
    while (std::getline(smaps, line)) {
        if (Mapping m; mappingHeader(line, m)) {
            if (m.path == "[heap]")
                kind = Kind::Heap;
            else if (m.path.empty() && m.inode == "0" && m.perms.rfind("rw", 0) == 0 && m.start % (64ull << 20) == 0
                     && m.end - m.start <= (64ull << 20))
                kind = Kind::Arena; // glibc maps each arena heap on a boundary of its largest size
            else
                kind = Kind::Other;
            continue;
        }
        if (line.rfind("Rss:", 0) == 0) {
            const double mb = std::stod(line.substr(4)) / 1024.0;
            m.rss += mb;
            if (kind == Kind::Arena)
                m.arenas += mb;
            else if (kind == Kind::Heap)
                m.heap += mb;
        }
    }
    return m;
}

// The resident anonymous mappings of 1 MB and more outside the arenas, counted by their size in MB: which
// blocks a stall left behind (pictures, decoder buffers).
void printMappings(long long pid, const char* when)
{
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    std::map<long long, std::pair<int, double>> bySize; // size MB -> count, resident MB
    long long size = 0;
    bool anonymous = false;
    while (std::getline(smaps, line)) {
        if (Mapping m; mappingHeader(line, m)) {
            anonymous = m.inode == "0" && m.path.empty() && m.start % (64ull << 20) != 0;
            size = (long long)((m.end - m.start + (512 << 10)) >> 20);
            continue;
        }
        if (anonymous && size >= 1 && line.rfind("Rss:", 0) == 0) {
            auto& entry = bySize[size];
            ++entry.first;
            entry.second += std::stod(line.substr(4)) / 1024.0;
        }
    }
    std::printf("    mappings %s:", when);
    for (const auto& [mb, entry] : bySize)
        std::printf(" %lld MB x%d (%.0f resident);", mb, entry.first, entry.second);
    std::printf("\n");
}

// The program's helpers: the helper processes among its descendants.
std::set<pid_t> helpersOf(long long pid)
{
    std::map<long long, std::vector<long long>> children;
    std::map<long long, QByteArray> names;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const long long process = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(process));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        if (open < 0 || close < 0)
            continue;
        names[process] = text.mid(open + 1, close - open - 1);
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1)
            children[fields[1].toLongLong()].push_back(process);
    }
    std::set<pid_t> helpers;
    std::vector<long long> next{pid};
    while (!next.empty()) {
        const long long p = next.back();
        next.pop_back();
        for (const long long child : children[p]) {
            if (names[child] == "prismel")
                helpers.insert(pid_t(child));
            next.push_back(child);
        }
    }
    return helpers;
}

// Keeps every helper of the program stopped, the ones it starts meanwhile too, until it goes; then continues them.
class HelperStall
{
public:
    explicit HelperStall(long long pid) : pid_(pid)
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                for (const pid_t child : helpersOf(pid_)) {
                    ::kill(child, SIGSTOP);
                    stopped_.insert(child);
                    count_ = stopped_.size();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (const pid_t child : stopped_)
                ::kill(child, SIGCONT);
        });
    }
    ~HelperStall()
    {
        stop_ = true;
        thread_.join();
    }
    size_t Stopped() const { return count_; }

private:
    const long long pid_;
    std::atomic<bool> stop_{false};
    std::set<pid_t> stopped_;
    std::atomic<size_t> count_{0};
    std::thread thread_;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Stall
{
    Memory before, peak, after;
    size_t helpers = 0;
    double framesDuring = 0, framesAfter = 0; // notices a second per stream
};

bool run(const RTSPTestServer& rtsp, int cameras, bool adjusted, bool record, int seconds, int after, int repeat,
         bool trace)
{
    FakeTessavaneServer server;
    server.AutoSession = true;
    server.Listen();
    ProgramSandbox sandbox(server);
    const QString url = rtsp.Url(QStringLiteral("/h264"));
    for (int i = 0; i < cameras; ++i) {
        const CXMLRef camera = sandbox.AddCamera(QStringLiteral("RTSP"), QStringLiteral("cam%1").arg(i));
        camera->SetStringValue(QStringLiteral("Path"), url);
        camera->SetDoubleValue(QStringLiteral("FPS"), 10);
        if (adjusted) {
            camera->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("small"));
            camera->SetBooleanValue(QStringLiteral("VFlip0"), true);
        }
    }
    QProcess program;
    if (!sandbox.Start(program, server, qEnvironmentVariable("STALL_LOG", QProcess::nullDevice()),
                       QStringLiteral("orlamere-stall"))) {
        std::printf("  (the program did not open its session)\n");
        return false;
    }
    const long long pid = program.processId();
    auto frames = [&] {
        const auto byStream = FramesByStream(server);
        int64_t least = INT64_MAX;
        for (const double id : sandbox.Ids) {
            const auto it = byStream.find(id);
            least = std::min<int64_t>(least, it != byStream.end() ? it->second : 0);
        }
        return least;
    };
    if (!WaitUntil([&] { return frames() >= 10; }, 60000)) {
        std::printf("  (a camera sent no frame)\n");
        StopProgram(program);
        return false;
    }
    if (record)
        sandbox.RecordAll(server);
    QElapsedTimer wall;
    wall.start();
    // Samples for ms; the figures of the last `tail` ms go to `last`.
    auto sample = [&](int ms, int tail, std::vector<Memory>* last, Memory* peak, const char* phase) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            RunEventsFor(500);
            const Memory m = memoryOf(pid);
            if (trace)
                std::printf("    %6.1f s %-7s RSS %7.1f MB, arenas %7.1f, heap %6.1f\n", double(wall.elapsed()) / 1000,
                            phase, m.rss, m.arenas, m.heap);
            if (peak && m.rss > peak->rss)
                *peak = m;
            if (last && t.elapsed() >= ms - tail)
                last->push_back(m);
        }
    };
    auto medianOf = [](const std::vector<Memory>& v) {
        std::vector<double> rss, arenas, heap;
        for (const Memory& m : v) {
            rss.push_back(m.rss);
            arenas.push_back(m.arenas);
            heap.push_back(m.heap);
        }
        return Memory{median(rss), median(arenas), median(heap)};
    };
    std::vector<Memory> warm;
    sample(20000, 5000, &warm, nullptr, "steady");
    Memory steady = medianOf(warm);
    const bool maps = qEnvironmentVariableIntValue("STALL_MAPS") != 0;
    if (maps)
        printMappings(pid, "steady");
    std::printf("run: %d %s RTSP camera(s)%s, steady RSS %.1f MB (arenas %.1f, heap %.1f)\n", cameras,
                adjusted ? "adjusted" : "plain", record ? ", recorded" : "", steady.rss, steady.arenas, steady.heap);
    for (int i = 0; i < repeat; ++i) {
        Stall s;
        s.before = i == 0 ? steady : s.before;
        if (i > 0) {
            std::vector<Memory> v;
            sample(5000, 5000, &v, nullptr, "before");
            s.before = medianOf(v);
        }
        const int64_t f0 = frames();
        {
            HelperStall stall(pid);
            sample(seconds * 1000, 0, nullptr, &s.peak, "stalled");
            s.helpers = stall.Stopped();
        }
        if (maps)
            printMappings(pid, "at the stall's end");
        const int64_t f1 = frames();
        std::vector<Memory> v;
        sample(after * 1000, 5000, &v, &s.peak, "after");
        s.after = medianOf(v);
        if (maps)
            printMappings(pid, "after");
        const int64_t f2 = frames();
        s.framesDuring = double(f1 - f0) / seconds;
        s.framesAfter = double(f2 - f1) / after;
        std::printf("  stall %d, %d s, %zu helper(s) stopped: RSS before %.1f MB, peak %.1f (+%.1f), %d s after %.1f "
                    "(%+.1f); arenas %.1f / %.1f / %.1f; heap %.1f / %.1f / %.1f; notices/s of the slowest stream %.1f "
                    "stalled, %.1f after\n",
                    i + 1, seconds, s.helpers, s.before.rss, s.peak.rss, s.peak.rss - s.before.rss, after, s.after.rss,
                    s.after.rss - s.before.rss, s.before.arenas, s.peak.arenas, s.after.arenas, s.before.heap,
                    s.peak.heap, s.after.heap, s.framesDuring, s.framesAfter);
        std::fflush(stdout);
    }
    StopProgram(program);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int cameras = std::max(1, qEnvironmentVariableIntValue("STALL_CAMERAS") ?: 3);
    const int seconds = std::max(1, qEnvironmentVariableIntValue("STALL_SECONDS") ?: 60);
    const int after = std::max(6, qEnvironmentVariableIntValue("STALL_AFTER") ?: 30);
    const int repeat = std::max(1, qEnvironmentVariableIntValue("STALL_REPEAT") ?: 1);
    const bool trace = qEnvironmentVariableIntValue("STALL_TRACE") != 0;
    const bool adjusted = qEnvironmentVariableIntValue("STALL_PLAIN") == 0;
    const QString recordWhat = qEnvironmentVariable("STALL_RECORD", QStringLiteral("both"));
    const QStringList size = qEnvironmentVariable("STALL_SIZE", QStringLiteral("3840x2160")).split(QLatin1Char('x'));
    const int width = size.value(0).toInt(), height = size.value(1).toInt();
    if (width < 16 || height < 16 || width > 7680 || height > 4320) {
        std::printf("STALL_SIZE is WIDTHxHEIGHT\n");
        return 1;
    }
    if (!RTSPTestServer::Available()) {
        std::printf("GStreamer's RTSP server is not available\n");
        return 0;
    }
    RTSPTestServer rtsp({.width = width, .height = height, .fps = 10});
    if (!rtsp.Start()) {
        std::printf("the RTSP server did not start\n");
        return 0;
    }
    // The server's shared stream is prepared before the cameras come: several clients at once preparing it
    // can bring the server down. A reader that only copies the packets keeps it prepared.
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-nostats", "-rtsp_transport", "tcp",
                                            "-i", rtsp.Url(QStringLiteral("/h264")), "-c", "copy", "-f", "null", "-"});
    if (!reader.waitForStarted(5000)) {
        std::printf("ffmpeg did not start\n");
        return 0;
    }
    RunEventsFor(5000);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("RTSP %dx%d H.264 at 10 fps; load average %.2f %.2f %.2f at the start\n", width, height, load[0],
                load[1], load[2]);
    std::vector<bool> records;
    if (recordWhat != QLatin1String("1"))
        records.push_back(false);
    if (recordWhat != QLatin1String("0"))
        records.push_back(true);
    for (const bool record : records)
        run(rtsp, cameras, adjusted, record, seconds, after, repeat, trace);
    reader.kill();
    reader.waitForFinished();
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f at the end\n", load[0], load[1], load[2]);
    return 0;
}
