// What the program-level benchmarks share: a camera-like MJPEG clip, N ffmpeg cameras serving it in a loop,
// and the built orlamere started in a sandbox with those cameras in its settings, talking to a stand-in
// server.
#pragma once

#include "fixtures/FfmpegCamera.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace ProgramFleet {

// A clip of 50 camera-like JPEGs (moving pattern with noise) of the given size.
inline QString MakeClip(const QTemporaryDir& dir, int w, int h)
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

// The frames an ffmpeg progress file reports last ("frame=" of its last complete block).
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
// with progress files, each reports the frames it sent.
struct Cameras
{
    std::vector<std::unique_ptr<Fixtures::FfmpegCamera>> servers;
    std::vector<QString> progress;

    bool Start(const QString& clip, int n, const QTemporaryDir* progressDir = nullptr)
    {
        for (int i = 0; i < n; ++i) {
            QStringList source = Fixtures::FfmpegCamera::LoopedClip(clip);
            if (progressDir) {
                progress.push_back(progressDir->filePath(QStringLiteral("sent-%1.txt").arg(i)));
                source = QStringList{"-progress", progress.back()} + source;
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

// The stream ID of camera i; its recording unit is the ID plus one.
inline double StreamID(int i)
{
    return 5'000'000'000.0 + 1000.0 * i;
}

// Settings with the link to the server at `port` and one MJPEG camera per server, named "cam<i>";
// `root` may carry more settings, `each` more keys per camera.
inline void WriteSettings(const QString& configDir, const CXMLRef& root, quint16 port, const Cameras& cameras,
                          const std::function<void(const CXMLRef&)>& each = {})
{
    const CXMLRef link = CXML::Create(QStringLiteral("TessavaneData"));
    link->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
    link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
    link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), port);
    root->InsertContainer(link);
    const CXMLRef list = CXML::Create(QStringLiteral("Cameras"));
    root->InsertContainer(list);
    for (size_t i = 0; i < cameras.servers.size(); ++i) {
        CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        r->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
        r->SetDoubleValue(QStringLiteral("UniqueID"), StreamID(int(i)));
        r->SetDoubleValue(QStringLiteral("recUnitID0"), StreamID(int(i)) + 1);
        r->SetStringValue(QStringLiteral("Name"), QStringLiteral("cam%1").arg(i));
        r->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
        r->SetIntegervalue(QStringLiteral("Port"), cameras.servers[i]->Port());
        r->SetStringValue(QStringLiteral("Path"), Fixtures::FfmpegCamera::Path());
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        if (each)
            each(r);
        list->InsertContainer(r);
    }
    QDir().mkpath(configDir);
    root->SaveToFile((configDir + QStringLiteral("/com.tessavane.orlamere.bxml")).toStdString());
}

// Starts the built program with its settings in configDir and its home (recordings) in homeDir, its log
// (standard error) to logFile.
inline bool StartProgram(QProcess& program, const QString& configDir, const QString& homeDir, const QString& logFile,
                         const QString& tag)
{
    QDir().mkpath(homeDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    env.insert(QStringLiteral("HOME"), homeDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ORLAMERE_PRISMEL_REGION"), QStringLiteral("orlamere-%1-%2").arg(tag).arg(getpid()));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    program.setProcessEnvironment(env);
    program.setStandardErrorFile(logFile);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.start(QStringLiteral(ORLAMERE_BINARY_DIR "/orlamere"), {});
    return program.waitForStarted();
}

} // namespace ProgramFleet
