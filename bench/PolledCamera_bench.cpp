// Main-thread CPU per frame of polled cameras against pushed ones: the built program runs in a sandbox
// with N JPEG-refresh cameras at "Max" (FPS -1), then with N MJPEG cameras, each camera against a local
// peer thread serving the same 640 x 480 JPEG (one picture per request over a kept-alive connection, or a
// multipart stream paced at POLLED_MJPEG_FPS); a stand-in server subscribes to every stream, so every
// frame is decoded and exported. The main thread's CPU comes from /proc/<pid>/task/<pid>/stat, the frames
// from the server's frame notices. Prints each run's figures and the ratio JPEG-refresh / MJPEG (target
// at most 1.5), then min / median / max over the runs with the load average.
// POLLED_RUNS (default 3), POLLED_N (default 4), POLLED_SECONDS (default 8), POLLED_MJPEG_FPS (default 200).
#include "BenchClock.h"
#include "ProgramSandbox.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/LoopbackListener.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One camera: a listener on 127.0.0.1 and a thread per connection.
class Peer
{
public:
    // Still answers each request with one picture and leaves the pace to the client. Stream
    // answers the first request with parts that do not end, at the pace of fps.
    enum class Kind { Still, Stream };

    Peer(Kind kind, QByteArray jpeg, int fps) : kind_(kind), jpeg_(std::move(jpeg)), fps_(fps)
    {
        // The socket listens and port_ is set before the thread starts, so Port() is valid and a
        // camera can connect as soon as the constructor returns.
        listener_ = ListenOnLoopback(port_);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~Peer()
    {
        // The order matters. The acceptor is joined first because it alone adds to connections_,
        // so the list no longer changes while its threads are joined. The listening socket is
        // closed last, when no thread uses it any more.
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_)
            t.join();
        ::close(listener_);
    }
    quint16 Port() const { return port_; }

private:
    void accept()
    {
        while (!stop_) {
            // A negative result means no connection this time, and the loop looks at stop_ again.
            // AcceptSoon has to return now and then even when nobody connects, or the join in the
            // destructor would not end.
            const int fd = AcceptSoon(listener_);
            if (fd >= 0)
                connections_.emplace_back([this, fd] {
                    // This thread owns the descriptor: serve returns on several paths, and the
                    // close after it covers them all.
                    serve(fd);
                    ::close(fd);
                });
        }
    }

    // Sends all the bytes, or returns false when the connection has failed or the peer is
    // stopping. Both loops in serve use it as their condition, so false ends the connection.
    bool send(int fd, const QByteArray& bytes)
    {
        qsizetype at = 0;
        while (at < bytes.size() && !stop_) {
            // The kernel may take only part of the bytes, so the rest goes in the next round.
            // Without MSG_NOSIGNAL, a camera that closes its connection would end the whole bench
            // with SIGPIPE.
            const ssize_t wrote = ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
            if (wrote <= 0)
                return false;
            at += wrote;
        }
        // Even a complete send returns false once stop_ is set, so that no further picture is
        // started.
        return !stop_;
    }

    void serve(int fd)
    {
        // Turns off Nagle's algorithm, which can hold back the last small segment of a picture
        // until earlier data is acknowledged. That delay would limit the polled camera's rate, as
        // its next request waits for the whole picture.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Lives as long as the connection: the kept-alive loop passes the same buffer to each read
        // of a request.
        std::string pending;
        if (kind_ == Kind::Still) {
            // Head and picture are joined once and sent as one block. Content-Length is what tells
            // the client where the picture ends, since the connection stays open after it.
            const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: "
                                      + QByteArray::number(jpeg_.size()) + "\r\n\r\n" + jpeg_;
            while (ReadRequestHead(fd, pending, stop_) && send(fd, answer)) {
            }
            return;
        }
        if (!ReadRequestHead(fd, pending, stop_)
            || !send(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n"))
            return;
        // The length counts the JPEG alone; the line break after it belongs to the boundary of the
        // next part.
        const QByteArray part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: "
                                + QByteArray::number(jpeg_.size()) + "\r\n\r\n" + jpeg_ + "\r\n";
        // The schedule moves on by fixed steps from here rather than from the end of each send, so
        // slow sends do not lower the average rate. At 200 fps a step is 5000 µs; after a send of
        // 12 ms the next parts follow without a pause until the schedule is caught up.
        auto next = std::chrono::steady_clock::now();
        const auto step = std::chrono::microseconds(1'000'000 / fps_);
        while (send(fd, part)) {
            next += step;
            std::this_thread::sleep_until(next);
        }
    }

    Kind kind_;
    QByteArray jpeg_;
    int fps_;
    int listener_ = -1;
    quint16 port_ = 0;
    // Written by the destructor and read by the acceptor and the connection threads, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// All figures stay 0 when the program did not open its session or no frame arrived; main leaves
// such a run out of the ratios.
struct Figures
{
    double mainPerFrame = 0; // seconds of main-thread CPU per frame
    double processPerFrame = 0;
    double framesPerSecond = 0;
};

// Measures one kind of camera in a fresh run of the program: start it, let it settle, read its CPU
// and the frame count before and after the measured time, and divide the differences.
Figures runProgram(bool polled, int n, double seconds, const QByteArray& jpeg, int mjpegFps)
{
    Figures figures;
    // The peers come first because the camera settings need their ports. Being declared first,
    // they are also destroyed last, so they still serve while the program shuts down.
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < n; ++i)
        peers.push_back(std::make_unique<Peer>(polled ? Peer::Kind::Still : Peer::Kind::Stream, jpeg, mjpegFps));
    FakeTessavaneServer server;
    server.AutoSession = true;
    server.Listen();

    ProgramSandbox sandbox(server);
    for (int i = 0; i < n; ++i) {
        const CXMLRef r = sandbox.AddCamera(polled ? QStringLiteral("JPEGRefresh") : QStringLiteral("MJPEG"),
                                            QStringLiteral("cam%1").arg(i));
        if (polled) {
            r->SetStringValue(QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:%1/snap.jpg").arg(peers[size_t(i)]->Port()));
            r->SetDoubleValue(QStringLiteral("FPS"), -1);
        } else {
            r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
            r->SetIntegervalue(QStringLiteral("Port"), peers[size_t(i)]->Port());
            r->SetStringValue(QStringLiteral("Path"), QStringLiteral("/cam.mjpg"));
        }
    }
    QProcess program;
    // POLLED_LOG names a file for the program's log; without it the log goes to the null device.
    if (!sandbox.Start(program, server, qEnvironmentVariable("POLLED_LOG", QProcess::nullDevice()),
                       QStringLiteral("orlamere-polled"))) {
        std::printf("  (the program did not open its session)\n");
        return figures;
    }
    RunEventsFor(2000); // connections made, buffers grown

    // Counts the frame notices among all packets received so far. The figures use the difference
    // of two counts, so frames from the settling time drop out.
    auto frames = [&] {
        int64_t count = 0;
        for (const auto& packet : server.Packets)
            if (packet.command.Command == "SFrm")
                ++count;
        return count;
    };
    const long long pid = program.processId();
    const int64_t before = frames();
    // On Linux the main thread's id is the process id, hence pid twice. The values are totals
    // since the program started, so the same reading is subtracted at the end.
    const double main0 = BenchClock::ThreadCPU(pid, pid), cpu0 = BenchClock::ProcessCPU(pid);
    QElapsedTimer wall;
    wall.start();
    RunEventsFor(int(seconds * 1000));
    const double main = BenchClock::ThreadCPU(pid, pid) - main0, cpu = BenchClock::ProcessCPU(pid) - cpu0;
    // The time really spent, which can be a little more than was asked for.
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const int64_t got = frames() - before;
    server.Packets.clear();
    // 0.4 s of main-thread CPU over 800 frames would give 0.0005, printed by main as 0.500 ms.
    if (got > 0) {
        figures.mainPerFrame = main / double(got);
        figures.processPerFrame = cpu / double(got);
        figures.framesPerSecond = double(got) / elapsed;
    }
    StopProgram(program);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The variable reads as 0 when it is unset or not a number, and ?: then takes the default; so
    // a 0 also means the default. A negative value is raised to the minimum: -5 runs once.
    const int runs = std::max(1, qEnvironmentVariableIntValue("POLLED_RUNS") ?: 3);
    const int n = std::max(1, qEnvironmentVariableIntValue("POLLED_N") ?: 4);
    const double seconds = std::max(2, qEnvironmentVariableIntValue("POLLED_SECONDS") ?: 8);
    // At least 1, because Peer divides a second by it to get the step between parts.
    const int mjpegFps = std::max(1, qEnvironmentVariableIntValue("POLLED_MJPEG_FPS") ?: 200);

    // One camera-like picture (test pattern with noise), made once.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("still.jpg"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc2=size=640x480:rate=10,noise=alls=12:allf=t", "-frames:v", "1",
                                            "-c:v", "mjpeg", "-q:v", "4", "-f", "mjpeg", path});
    // The result is not looked at here: when ffmpeg is missing or fails, there is no picture to
    // open below.
    ffmpeg.waitForFinished(60000);
    QFile still(path);
    if (!still.open(QIODevice::ReadOnly)) {
        std::printf("ffmpeg could not make the picture\n");
        return 0;
    }
    // Held in memory and handed to every peer of both kinds, so the program decodes the same bytes
    // in each run and no peer reads the disk.
    const QByteArray jpeg = still.readAll();

    double load[3] = {0, 0, 0};
    std::vector<double> ratios, polledMain, pushedMain, polledRate, pushedRate;
    for (int run = 0; run < runs; ++run) {
        // The two kinds run right after each other, so each ratio compares measurements taken
        // under much the same load.
        const Figures polled = runProgram(true, n, seconds, jpeg, mjpegFps);
        const Figures pushed = runProgram(false, n, seconds, jpeg, mjpegFps);
        std::printf("run %d, %d camera(s) of each kind, 640x480 (%lld bytes), %.0f s:\n", run + 1, n,
                    static_cast<long long>(jpeg.size()), seconds);
        std::printf("  JPEG-refresh at Max: %.0f frames/s, main thread %.3f ms per frame (process %.3f)\n",
                    polled.framesPerSecond, polled.mainPerFrame * 1e3, polled.processPerFrame * 1e3);
        std::printf("  MJPEG at %d fps:    %.0f frames/s, main thread %.3f ms per frame (process %.3f)\n", mjpegFps,
                    pushed.framesPerSecond, pushed.mainPerFrame * 1e3, pushed.processPerFrame * 1e3);
        // Both kinds must have delivered frames. This keeps the divisor above 0, and the five
        // lists equally long with matching entries from the same run.
        if (polled.mainPerFrame > 0 && pushed.mainPerFrame > 0) {
            ratios.push_back(polled.mainPerFrame / pushed.mainPerFrame);
            polledMain.push_back(polled.mainPerFrame);
            pushedMain.push_back(pushed.mainPerFrame);
            polledRate.push_back(polled.framesPerSecond);
            pushedRate.push_back(pushed.framesPerSecond);
            std::printf("  main-thread CPU per frame ratio %.3f (target <= 1.5)\n", ratios.back());
        }
        std::fflush(stdout);
    }
    getloadavg(load, 3);
    if (!ratios.empty()) {
        std::printf("over %zu run(s), load average %.2f %.2f %.2f:\n", ratios.size(), load[0], load[1], load[2]);
        // The values are kept in seconds; the factor 1e3 turns them into the milliseconds named in
        // the unit.
        BenchClock::PrintSpread("JPEG-refresh main thread per frame", polledMain, " ms", 1e3);
        BenchClock::PrintSpread("MJPEG main thread per frame", pushedMain, " ms", 1e3);
        BenchClock::PrintSpread("JPEG-refresh frames/s", polledRate);
        BenchClock::PrintSpread("MJPEG frames/s", pushedRate);
        BenchClock::PrintSpread("ratio JPEG-refresh / MJPEG", ratios, " (target <= 1.5)");
    }
    return 0;
}
