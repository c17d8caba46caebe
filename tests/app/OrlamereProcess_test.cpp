// Orlamere as a real process: start-up against a prepared settings file, quitting on SIGTERM, the helper
// missing, a second copy, and the Apple events over D-Bus with gdbus.
#include "fixtures/OrlamereProcess.h"
#include "fixtures/PrismelFixture.h"
#include "fixtures/TestWait.h"

#include "helper/PrismelChannel.h"
#include "settings/XMLModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using Fixtures::OrlamereSandbox;

namespace {

const QString kReady = QStringLiteral("CI Message: Core Image Ready 1.0.4 (64bit)");

bool RegionExists(const QString& name)
{
    return QFileInfo::exists(QStringLiteral("/dev/shm/") + name);
}

void Terminate(QProcess& process)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(20000));
}

// Whether the process catches the signal now, as /proc tells its handlers.
bool Catches(qint64 pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

} // namespace

TEST(OrlamereProcess, StartsFromTheSettingsFileAndSavesOnSIGTERM)
{
    OrlamereSandbox box;
    // Prepared settings: the camera list window asked for (in small letters), no "Cameras" container yet.
    const CXMLRef prepared = CXML::Create();
    prepared->SetStringValue(QStringLiteral("MasterListWindowVisible"), QStringLiteral("true"));
    prepared->SetStringValue(QStringLiteral("Marker"), QStringLiteral("kept"));
    ASSERT_TRUE(prepared->SaveToFile(box.SettingsFile().toStdString()));

    auto orlamere = box.Start();
    ASSERT_TRUE(box.WaitForErrorLine(*orlamere, kReady)) << box.ErrorLines().join('\n').toStdString();
    EXPECT_TRUE(RegionExists(box.RegionName()));
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + box.RegionName()).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(st.st_size), PrismelChannel::kRegionSize);
    EXPECT_TRUE(QFileInfo(box.HomeDir() + QStringLiteral("/Videos/orlamere")).isDir());

    Terminate(*orlamere);
    EXPECT_EQ(orlamere->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(orlamere->exitCode(), 0);

    // The quit saved the tree: the window opened at start-up stored its flag, the container was added.
    const CXMLRef saved = XMLModule::XMLLoad(box.SettingsFile().toStdString());
    EXPECT_EQ(saved->GetStringValue(QStringLiteral("MasterListWindowVisible")), QStringLiteral("True"));
    EXPECT_EQ(saved->GetStringValue(QStringLiteral("Marker")), QStringLiteral("kept"));
    EXPECT_NE(saved->GetContainer(QStringLiteral("Cameras"), 1), nullptr);
    EXPECT_EQ(QFileInfo(box.SettingsFile()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // The helper was told to quit and the region removed.
    EXPECT_FALSE(RegionExists(box.RegionName()));
}

// A first start: a fresh home and a fresh cache, where GStreamer would scan every plugin before it could run.
// The program catches SIGTERM from its first instant, and the signal sent as soon as it does quits it through
// the quit path, the settings saved and the helper's region gone. No camera needs GStreamer: nothing scans.
TEST(OrlamereProcess, FirstStartQuitsOnSIGTERMAtOnce)
{
    OrlamereSandbox box;
    QProcessEnvironment env = box.Environment();
    env.remove(QStringLiteral("GST_REGISTRY"));
    const QString cache = box.HomeDir() + QStringLiteral("/.cache");
    env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
    QProcess orlamere;
    orlamere.setProcessEnvironment(env);
    orlamere.start(Fixtures::OrlamerePath(), {});
    ASSERT_TRUE(orlamere.waitForStarted(10000));
    const qint64 pid = orlamere.processId();
    ASSERT_TRUE(WaitUntil([&] { return Catches(pid, SIGTERM) || orlamere.state() != QProcess::Running; }, 20000));
    ASSERT_EQ(::kill(pid_t(pid), SIGTERM), 0);
    ASSERT_TRUE(orlamere.waitForFinished(20000));
    const QString lines = QString::fromUtf8(orlamere.readAllStandardError());
    EXPECT_EQ(orlamere.exitStatus(), QProcess::NormalExit) << lines.toStdString();
    EXPECT_EQ(orlamere.exitCode(), 0) << lines.toStdString();
    EXPECT_TRUE(QFile::exists(box.SettingsFile())) << "the quit saved no settings";
    EXPECT_FALSE(RegionExists(box.RegionName())) << "the quit left the helper's region";
    EXPECT_FALSE(QFileInfo::exists(cache + QStringLiteral("/gstreamer-1.0"))) << "GStreamer was loaded at the start";
}

TEST(OrlamereProcess, WithoutTheHelperShowsTheMessageAndFails)
{
    OrlamereSandbox box;
    // The program alone in a folder of its own: no prismel beside it.
    QTemporaryDir lonely;
    const QString copy = lonely.path() + QStringLiteral("/orlamere");
    ASSERT_TRUE(QFile::copy(Fixtures::OrlamerePath(), copy));
    QFile::setPermissions(copy, QFile::ExeOwner | QFile::ReadOwner | QFile::WriteOwner);

    auto orlamere = box.Start(copy);
    ASSERT_TRUE(orlamere->waitForFinished(30000));
    EXPECT_NE(orlamere->exitCode(), 0);
    EXPECT_TRUE(box.WaitForErrorLine(*orlamere, QStringLiteral(
                                                    "Prismel is missing, this bundle is damaged please download a clean copy")));
    EXPECT_FALSE(QFile::exists(box.SettingsFile())); // nothing loaded, nothing saved
    EXPECT_FALSE(RegionExists(box.RegionName())) << "no region is left behind";
}

TEST(OrlamereProcess, SecondCopyOfTheSameUserQuitsAtOnce)
{
    OrlamereSandbox box;
    auto first = box.Start();
    ASSERT_TRUE(box.WaitForErrorLine(*first, kReady));

    auto second = box.Start();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_NE(second->exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second->readAllStandardError()).contains(QStringLiteral("already running")));

    // The first copy is untouched and still owns its region.
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_TRUE(RegionExists(box.RegionName()));
    Terminate(*first);
    EXPECT_EQ(first->exitCode(), 0);
}

// The "MovS" events over a private session bus, called with gdbus.
TEST(OrlamereProcess, AppleEventsOverDBus)
{
    OrlamereSandbox box;
    const QString script = QString::fromUtf8(R"SH(
"$ORLAMERE" &
pid=$!
gdbus wait --session --timeout 60 org.orlamere.Orlamere || { kill $pid; exit 3; }
call() { gdbus call --session --dest org.orlamere.Orlamere --object-path /Orlamere \
         --method org.orlamere.Orlamere.HandleAppleEvent "$@"; }
echo "A $(call MovS gRot '{}')"
echo "B $(call movs GROT '{}')"
echo "C $(call MovS xyzz '{}')"
echo "D $(call Abcd gRot '{}')"
echo "E $(call MovS StrR "{'----': <'nobody'>, 'Info': <'test'>}")"
echo "F $(call MovS savf "{'----': <'nobody'>, 'Lngt': <30>}")"
echo "I $(gdbus introspect --session --dest org.orlamere.Orlamere --object-path /Orlamere | tr -d '\n')"
kill -TERM $pid
wait $pid
echo "exit $?"
)SH");
    QProcess run;
    QProcessEnvironment env = box.Environment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("ORLAMERE"), Fixtures::OrlamerePath());
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script});
    ASSERT_TRUE(run.waitForFinished(120000));
    const QString out = QString::fromUtf8(run.readAllStandardOutput());
    const QString root = box.HomeDir() + QStringLiteral("/Videos/orlamere");
    EXPECT_TRUE(out.contains(QStringLiteral("A (true, '%1')").arg(root))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("B (true, '%1')").arg(root))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("C (false, '')"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("D (false, '')"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("E (false, '')"))) << out.toStdString(); // no camera of that name
    EXPECT_TRUE(out.contains(QStringLiteral("F (false, '')"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("exit 0"))) << out.toStdString();
    // The reply's arguments are named.
    EXPECT_TRUE(out.contains(QStringLiteral("out b handled"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("out s folder"))) << out.toStdString();
    const QString err = QString::fromUtf8(run.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("record from verb cannot find a stream named (nobody)"))) << err.toStdString();
}

TEST(OrlamereProcess, WithoutSessionBusRunsOnAndSaysSoOnce)
{
    OrlamereSandbox box;
    auto orlamere = box.Start();
    ASSERT_TRUE(box.WaitForErrorLine(*orlamere, kReady));
    Terminate(*orlamere);
    box.WaitForErrorLine(*orlamere, QStringLiteral("-never-"), 100);
    // Said in this platform's words: what a user misses is other programs' recording commands.
    const QStringList told = box.ErrorLines().filter(QStringLiteral("no D-Bus session bus"));
    ASSERT_EQ(told.size(), 1) << box.ErrorLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(told[0].endsWith(
        QStringLiteral(" tlBl: no D-Bus session bus: recording commands from other programs are not received")))
        << told[0].toStdString();
    EXPECT_EQ(orlamere->exitCode(), 0);
}

// After a crash of the program its helper goes too, so the next copy's helper is the region's only one. The
// region the crash leaves goes with the sandbox.
TEST(OrlamereProcess, HelperEndsWhenTheProgramCrashes)
{
    auto sandbox = std::make_unique<OrlamereSandbox>();
    OrlamereSandbox& box = *sandbox;
    const QString region = box.RegionName();
    auto orlamere = box.Start();
    ASSERT_TRUE(box.WaitForErrorLine(*orlamere, kReady));
    const pid_t program = pid_t(orlamere->processId());
    pid_t helper = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ..."
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (line.contains("(prismel)") && rest.size() > 1 && rest[1].toInt() == program)
            helper = pid_t(entry.toInt());
    }
    ASSERT_NE(helper, 0) << "no helper child found";

    ::kill(program, SIGKILL);
    ASSERT_TRUE(orlamere->waitForFinished(20000));
    const auto gone = [helper] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(helper));
        // Gone, or a zombie waiting for its new parent to reap it.
        return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
    };
    EXPECT_TRUE(WaitUntil(gone, 10000)) << "the helper outlived the program";
    EXPECT_TRUE(RegionExists(region)) << "the crash took its helper region with it";
    orlamere.reset();
    sandbox.reset();
    EXPECT_FALSE(RegionExists(region)) << "the sandbox left its helper region behind";
}

// Without the override the helper region is the user's own, so two users' copies never meet. The name is
// read here, not by starting a copy under it: that copy would meet the Orlamere the user running the tests
// may have open. A copy started with the override makes and removes the region it was given; each line
// on standard error starts with its local time.
TEST(OrlamereProcess, HelperRegionIsTheUsersOwnOrTheOneGiven)
{
    const QByteArray given = qgetenv("ORLAMERE_PRISMEL_REGION");
    qunsetenv("ORLAMERE_PRISMEL_REGION");
    EXPECT_EQ(PrismelChannel::PosixRegionName(), "/PrismelMem." + std::to_string(::getuid()));
    qputenv("ORLAMERE_PRISMEL_REGION", "elsewhere");
    EXPECT_EQ(PrismelChannel::PosixRegionName(), "/elsewhere");
    if (given.isNull())
        qunsetenv("ORLAMERE_PRISMEL_REGION");
    else
        qputenv("ORLAMERE_PRISMEL_REGION", given);

    OrlamereSandbox box;
    auto orlamere = box.Start();
    ASSERT_TRUE(box.WaitForErrorLine(*orlamere, kReady)) << box.ErrorLines().join('\n').toStdString();
    EXPECT_TRUE(RegionExists(box.RegionName()));
    const QString ready = box.ErrorLines().filter(kReady).value(0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} tlBl: CI Message: "))
                    .match(ready)
                    .hasMatch())
        << ready.toStdString();
    Terminate(*orlamere);
    EXPECT_EQ(orlamere->exitCode(), 0);
    EXPECT_FALSE(RegionExists(box.RegionName()));
}

// ./run says there is no display before it installs or builds anything.
TEST(OrlamereProcess, RunChecksTheDisplayFirst)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    run.setProcessEnvironment(env);
    run.start(QStringLiteral("bash"), {QStringLiteral(ORLAMERE_SOURCE_DIR "/run")});
    ASSERT_TRUE(run.waitForFinished(10000));
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(QString::fromUtf8(run.readAllStandardError()),
              QStringLiteral("orlamere: no display (set DISPLAY or WAYLAND_DISPLAY, or run under xvfb-run)\n"));
    EXPECT_TRUE(run.readAllStandardOutput().isEmpty());
}
