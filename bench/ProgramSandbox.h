// The built program in a sandbox for the program-level benchmarks: its own settings folder and home (where
// its recordings go), a link to the stand-in server, and the cameras the benchmark puts into the "Cameras"
// container; with the camera-like MJPEG clip and the ffmpeg cameras serving it that several of them use.
#pragma once

#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/FfmpegCamera.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// A clip of 50 camera-like JPEGs (moving pattern with noise) of the given size.
// Asks the program to quit as a user does, and ends it if it has not within 20 s.
inline void StopProgram(QProcess& program)
{
    if (program.state() == QProcess::NotRunning)
        return;
    program.terminate();
    if (!program.waitForFinished(20000))
        program.kill();
}

// The benchmarks whose cameras ffmpeg plays say so and do nothing without it.
inline bool FfmpegMissing()
{
    if (!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        return false;
    std::printf("ffmpeg not installed\n");
    return true;
}

inline QString MakeCameraClip(const QTemporaryDir& dir, int w, int h)
{
    const QString path = dir.filePath(QStringLiteral("clip-%1x%2.mjpeg").arg(w).arg(h));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                  QStringLiteral("testsrc2=size=%1x%2:rate=10,noise=alls=12:allf=t").arg(w).arg(h), "-frames:v", "50",
                  "-c:v", "mjpeg", "-q:v", "4", "-f", "mjpeg", path});
    ffmpeg.waitForFinished(120000);
    return path;
}

// The frames an ffmpeg progress file reports last: the "frame=" of its last complete block, as ffmpeg may be
// writing the next one.
inline int64_t ProgressFrames(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = "\n" + f.readAll();
    const qsizetype at = text.lastIndexOf("\nframe=", text.lastIndexOf("\nprogress="));
    return at >= 0 ? text.mid(at + 7, text.indexOf('\n', at + 1) - at - 7).toLongLong() : 0;
}

// N ffmpeg processes each serving the clip in a loop at 10 fps as a multipart stream, one client each;
// given a folder for progress files, each reports there the frames it sent.
struct FfmpegCameras
{
    std::vector<std::unique_ptr<Fixtures::FfmpegCamera>> servers;
    std::vector<QString> progress;

    bool Start(const QString& clip, int n, const QTemporaryDir* progressDir = nullptr)
    {
        for (int i = 0; i < n; ++i) {
            QStringList source = Fixtures::FfmpegCamera::LoopedClip(clip);
            if (progressDir) {
                progress.push_back(progressDir->filePath(QStringLiteral("sent-%1.txt").arg(i)));
                // Told every 0.1 s, so a count read at a given moment is at most one frame behind.
                source = QStringList{"-stats_period", "0.1", "-progress", progress.back()} + source;
            }
            auto camera = std::make_unique<Fixtures::FfmpegCamera>();
            if (!camera->Start(source))
                return false;
            servers.push_back(std::move(camera));
        }
        return WaitUntil(
            [&] { return std::all_of(servers.begin(), servers.end(), [](const auto& c) { return c->Listening(); }); },
            30000);
    }
};

// The frame notices ("SFrm") the server has received so far, per stream ID.
inline std::map<double, int64_t> FramesByStream(const FakeTessavaneServer& server)
{
    std::map<double, int64_t> counts;
    for (const auto& packet : server.Packets)
        if (packet.command.Command == "SFrm")
            ++counts[packet.command.TargetClassID];
    return counts;
}

// The notices of one stream between two counts.
inline int64_t FramesBetween(const std::map<double, int64_t>& before, const std::map<double, int64_t>& after, double id)
{
    const auto a = after.find(id), b = before.find(id);
    return (a != after.end() ? a->second : 0) - (b != before.end() ? b->second : 0);
}

class ProgramSandbox
{
public:
    // Settings linked to server, with an empty "Cameras" container.
    explicit ProgramSandbox(const FakeTessavaneServer& server)
    {
        QDir().mkpath(config());
        QDir().mkpath(Home());
        const CXMLRef link = CXML::Create(QStringLiteral("TessavaneData"));
        link->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
        link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
        link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), server.Port());
        Root->InsertContainer(link);
        Root->InsertContainer(Cameras);
    }
    // The program's helper region goes with the sandbox: a program that had to be killed leaves it behind.
    ~ProgramSandbox()
    {
        if (!region_.isEmpty())
            shm_unlink(("/" + region_).toUtf8().constData());
    }
    ProgramSandbox(const ProgramSandbox&) = delete;
    ProgramSandbox& operator=(const ProgramSandbox&) = delete;

    // A camera record with its stream and recording-unit IDs, switched on, added to "Cameras".
    CXMLRef AddCamera(const QString& type, const QString& name)
    {
        const double id = 5'000'000'000.0 + 1000.0 * double(Ids.size());
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), type);
        r->SetDoubleValue(QStringLiteral("UniqueID"), id);
        r->SetDoubleValue(QStringLiteral("recUnitID0"), id + 1);
        r->SetStringValue(QStringLiteral("Name"), name);
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        Cameras->InsertContainer(r);
        Ids.push_back(id);
        return r;
    }

    // An MJPEG camera reading the stream an ffmpeg camera serves.
    CXMLRef AddMjpegCamera(const QString& name, const Fixtures::FfmpegCamera& camera)
    {
        const CXMLRef r = AddCamera(QStringLiteral("MJPEG"), name);
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetIntegervalue(QStringLiteral("Port"), camera.Port());
        r->SetStringValue(QStringLiteral("Path"), Fixtures::FfmpegCamera::Path());
        return r;
    }

    // The program run: this build's, or ORLAMERE_PROGRAM (another build's, for before-and-after figures from the
    // same benchmark).
    static QString Program()
    {
        return qEnvironmentVariable("ORLAMERE_PROGRAM", QStringLiteral(ORLAMERE_BINARY_DIR "/orlamere"));
    }

    // Saves the settings, starts the program (standard error to logFile) and subscribes to every camera's
    // stream once its session is open; false when it did not open one.
    bool Start(QProcess& program, FakeTessavaneServer& server, const QString& logFile, const QString& region)
    {
        Root->SaveToFile((config() + QStringLiteral("/com.tessavane.orlamere.bxml")).toStdString());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config());
        env.insert(QStringLiteral("HOME"), Home());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        region_ = QStringLiteral("%1-%2").arg(region).arg(getpid());
        env.insert(QStringLiteral("ORLAMERE_PRISMEL_REGION"), region_);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        program.setProcessEnvironment(env);
        program.setStandardErrorFile(logFile);
        program.setStandardOutputFile(QProcess::nullDevice());
        program.start(Program(), {});
        if (!program.waitForStarted() || !server.WaitForCommand("SULs", 1, 60000))
            return false;
        for (const double id : Ids) {
            cTargetCommand subscribe;
            subscribe.Command = "SVid";
            subscribe.TargetClassType = "Vide";
            subscribe.TargetClassID = id;
            server.Send(subscribe);
        }
        return true;
    }

    // Has the server switch recording on for every camera ("UCon" to each one's unit).
    void RecordAll(FakeTessavaneServer& server) const
    {
        for (const double id : Ids) {
            cTargetCommand on;
            on.TargetClassType = "Unit";
            on.TargetClassID = id + 1;
            on.Command = "UCon";
            server.Send(on);
        }
    }

    // The program's home: its recordings go under it.
    QString Home() const { return box_.filePath(QStringLiteral("home")); }

    const CXMLRef Root = CXML::Create(); // the settings file; Start saves it
    const CXMLRef Cameras = CXML::Create(QStringLiteral("Cameras"));
    std::vector<double> Ids; // the stream IDs, in the order the cameras were added; a camera's unit is its ID + 1

private:
    QString config() const { return box_.filePath(QStringLiteral("config")); }

    QTemporaryDir box_;
    QString region_; // named by Start
};

// The program with MJPEG cameras "cam0".."cam<n-1>", each reading an ffmpeg camera that serves the clip,
// beside the stand-in server that subscribes to every stream; ended when this goes.
struct MjpegFleet
{
    // Starts `served` ffmpeg cameras (at least n; the rest are for the caller's own records) and makes the
    // sandbox with the first n as cameras; false, said on standard output, when they did not start.
    bool Prepare(const QString& clip, int n, int served)
    {
        if (!cameras.Start(clip, std::max(n, served))) {
            std::printf("  (ffmpeg cameras did not start)\n");
            return false;
        }
        server.AutoSession = true;
        server.Listen();
        sandbox = std::make_unique<ProgramSandbox>(server);
        for (int i = 0; i < n; ++i)
            sandbox->AddMjpegCamera(QStringLiteral("cam%1").arg(i), *cameras.servers[size_t(i)]);
        return true;
    }
    // Starts the program, standard error to the file the environment variable names, and lets it connect
    // and grow its buffers; false, said on standard output, when it opened no session.
    bool Launch(const char* logVariable, const QString& region)
    {
        if (!sandbox->Start(program, server, qEnvironmentVariable(logVariable, QProcess::nullDevice()), region)) {
            std::printf("  (the program did not open its session)\n");
            return false;
        }
        RunEventsFor(3000);
        return true;
    }
    ~MjpegFleet() { StopProgram(program); }

    FfmpegCameras cameras;
    FakeTessavaneServer server;
    std::unique_ptr<ProgramSandbox> sandbox;
    QProcess program;
};
