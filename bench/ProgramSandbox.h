// The built program in a sandbox for the program-level benchmarks: its own settings folder and home, a
// link to the stand-in server, and the cameras the benchmark puts into the "Cameras" container.
#pragma once

#include "fixtures/FakeTessavaneServer.h"
#include "settings/XMLModule.h"

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <unistd.h>
#include <vector>

class ProgramSandbox
{
public:
    // Settings linked to server, with an empty "Cameras" container.
    explicit ProgramSandbox(const FakeTessavaneServer& server)
    {
        QDir().mkpath(config());
        QDir().mkpath(home());
        const CXMLRef link = CXML::Create(QStringLiteral("TessavaneData"));
        link->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), true);
        link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
        link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), server.Port());
        root_->InsertContainer(link);
        root_->InsertContainer(Cameras);
    }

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

    // Saves the settings, starts the program (standard error to the file named by logVariable, if set) and
    // subscribes to every camera's stream once its session is open; false when it did not open one.
    bool Start(QProcess& program, FakeTessavaneServer& server, const char* logVariable, const QString& region)
    {
        root_->SaveToFile((config() + QStringLiteral("/com.tessavane.orlamere.bxml")).toStdString());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config());
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("ORLAMERE_PRISMEL_REGION"), QStringLiteral("%1-%2").arg(region).arg(getpid()));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        program.setProcessEnvironment(env);
        program.setStandardErrorFile(qEnvironmentVariable(logVariable, QProcess::nullDevice()));
        program.setStandardOutputFile(QProcess::nullDevice());
        program.start(QStringLiteral(ORLAMERE_BINARY_DIR "/orlamere"), {});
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

    const CXMLRef Cameras = CXML::Create(QStringLiteral("Cameras"));
    std::vector<double> Ids; // the stream IDs, in the order the cameras were added

private:
    QString config() const { return box_.filePath(QStringLiteral("config")); }
    QString home() const { return box_.filePath(QStringLiteral("home")); }

    QTemporaryDir box_;
    const CXMLRef root_ = CXML::Create();
};
