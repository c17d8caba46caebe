// Start-up and shut-down in-process: the steps' order, the camera list window and the re-save taken from
// the settings, and the guard around every step.
#include "app/App.h"
#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/MasterListWindow.h"
#include "app/Menus.h"
#include "app/Preferences.h"
#include "base/LogLimiter.h"
#include "drivers/common/DecodeLane.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/PrismelFixture.h"
#include "link/TessavaneTargetModule.h"
#include "liveview/PictureManipulation.h"
#include "liveview/cPrismelShell.h"
#include "recording/diskSpaceManagerTimer.h"
#include "fixtures/LogCapture.h"
#include "settings/XMLModule.h"
#include "windows/TessavaneSetupWindow.h"

#include <QApplication>
#include <QDir>
#include <QWidget>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Takes only the names from the list and calls none of the steps, so the order can be checked
// without starting or stopping anything.
QStringList Names(const AppLifecycle::StepList& steps)
{
    QStringList names;
    for (const auto& step : steps)
        names << step.first;
    return names;
}

// A file that cannot be opened gives an empty array, the same result as an empty file. A
// comparison of two reads therefore means something only if the file was there for the first.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Gives each test its own settings directory and picture region, and clears the process-wide state
// the application keeps in statics. A test calls Prepare to write the settings, then StartUp to
// read them; TearDown shuts down whatever was started.
class LifecycleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        savedHome_ = qgetenv("HOME");
        QDir().mkpath(dir_.path() + QStringLiteral("/config"));
        // Must be set before StartUp, so that the settings are looked for in the temporary
        // directory. SettingsFile() builds the same path by hand, and the two have to agree.
        qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("HOME", dir_.path().toLocal8Bit());
        // The name is kept because TearDown unlinks the region by it, and one test checks that its
        // file is gone.
        regionName_ = Fixtures::UseOwnPrismelRegion();
        PictureManipulation::HelperPathOverride = Fixtures::PrismelPath();
        Globals::resavePreferencesAfterLoad = false;
    }
    void TearDown() override
    {
        // Runs even after a test that has already run these steps or that stopped early at a
        // failed ASSERT, so the shutdown steps have to bear a second run in the same process.
        AppLifecycle::RunGuarded(AppLifecycle::ShutdownSteps());
        TessavaneTargetModule::TessavaneStopTarget();
        // Without a list window this is a null pointer, and deleting that does nothing.
        delete Globals::gMasterListWindow.data();
        Globals::gDiskSpaceManagerTimer.reset();
        PictureManipulation::Release();
        PictureManipulation::HelperPathOverride.clear();
        // The result is ignored, since the region may already be gone when a test has shut down by
        // itself.
        shm_unlink(regionName_.c_str());
        XMLModule::XMLRoot.reset();
        Globals::CamXML.reset();
        Globals::resavePreferencesAfterLoad = false;
        // The environment comes back last: the shutdown steps above include SavePreferences, and
        // until they are done the variables must still point into the temporary directory.
        qputenv("XDG_CONFIG_HOME", savedConfig_);
        qputenv("HOME", savedHome_);
    }
    QString SettingsFile() const { return dir_.path() + QStringLiteral("/config/com.tessavane.orlamere.bxml"); }
    // Writes a fresh settings file in place of any earlier one, so a test can call it again
    // between two starts. With the defaults the link is off and the port is 0.
    void Prepare(bool listWindow, bool link = false, quint16 port = 0)
    {
        const CXMLRef tree = CXML::Create();
        tree->SetBooleanValue(QStringLiteral("MasterListWindowVisible"), listWindow);
        const CXMLRef data = CXML::Create(QStringLiteral("TessavaneData"));
        data->SetBooleanValue(QStringLiteral("TessavaneTargetEnabled"), link);
        data->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
        data->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), port);
        tree->InsertContainer(data);
        ASSERT_TRUE(tree->SaveToFile(SettingsFile().toStdString()));
    }
    void StartUp()
    {
        AppLifecycle::CreateRegistries();
        AppLifecycle::RunGuarded(AppLifecycle::StartupSteps(nullptr));
    }

    // Removes the directory with all its contents when the fixture is destroyed, which is after
    // TearDown has finished with the files.
    QTemporaryDir dir_;
    QByteArray savedConfig_, savedHome_;
    std::string regionName_;
};

} // namespace

TEST(Lifecycle, StepsRunInTheirOrder)
{
    EXPECT_EQ(Names(AppLifecycle::StartupSteps(nullptr)),
              (QStringList{"InitCapture", "LoadPreferences", "NameLeftoverMovies", "MasterListWindow", "LoadCameras",
                           "TessavaneLoadTargetInfo",
                           "StartupAutoRecordingTimer", "DiskSpaceManagerTimer", "loadFoscamMotionSensors",
                           "startupSMTP", "ResavePreferences"}));
    // CloseWindows has to stay ahead of SavePreferences, because open windows hand over their
    // field values as they close and a save made earlier would miss them.
    EXPECT_EQ(Names(AppLifecycle::ShutdownSteps()),
              (QStringList{"CloseWindows", "SavePreferences", "CompleteAllMovies", "StopRTSPCameras", "StopFrameRoads",
                           "shutdownHelper",
                           "WritePendingDrops", "unloadFoscamScanners"}));
}

TEST(Lifecycle, AFailingStepIsReportedAndTheNextRuns)
{
    QStringList ran;
    Fixtures::LogCapture log;
    // One exception of the program's own, one from the standard library and one step that
    // succeeds: "three" can only run if both kinds were caught, and each report must name the type
    // thrown.
    AppLifecycle::RunGuarded({{"one", [&] { ran << "one"; throw IOException(QStringLiteral("disk gone")); }},
                              {"two", [&] { ran << "two"; throw std::runtime_error("plain"); }},
                              {"three", [&] { ran << "three"; }}});
    EXPECT_EQ(ran, (QStringList{"one", "two", "three"}));
    const QStringList lines = log.Lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: Unhandled exception (IOException) in Orlamere, stack trace:")));
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: Unhandled exception (std::runtime_error) in Orlamere, stack trace:")));
    // Leaving start-up at once is not swallowed.
    EXPECT_THROW(AppLifecycle::RunGuarded({{"abort", [] { throw cStartupAbort{2}; }}}), cStartupAbort);
}

TEST_F(LifecycleTest, QuitStoresWhatOpenWindowsHoldBeforeItSaves)
{
    Prepare(true);
    StartUp();
    // A QPointer turns null if closing deletes the window, so the checks after the quit can accept
    // either a deleted or a hidden window.
    const QPointer<MasterListWindow> list = Globals::gMasterListWindow.data();
    ASSERT_TRUE(list);
    TessavaneTargetModule::ShowTessavaneWindow();
    const QPointer<TessavaneSetupWindow> preferences = TessavaneTargetModule::TessavaneWindow;
    ASSERT_TRUE(preferences);
    // The texts are set without any confirmation by the user; 750 and 12 can reach the file only
    // if the quit collects them from the open window.
    preferences->megLimitField->setText(QStringLiteral("750"));
    preferences->playbackFPSField->setText(QStringLiteral("12"));
    Menus::MenuBarWindow()->show(); // closing it would be quitting once more

    // The quit's own steps, as the application runs them once its loop has ended.
    AppLifecycle::RunGuarded(AppLifecycle::ShutdownSteps());

    // Read back from disk, not from the tree in memory, so the values are known to have been
    // written.
    const CXMLRef saved = XMLModule::XMLLoad(SettingsFile().toStdString());
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->GetStringValue(QStringLiteral("DiskSpaceLimit")), QStringLiteral("750"));
    EXPECT_EQ(saved->GetStringValue(QStringLiteral("playbackfps")), QStringLiteral("12"));
    // Closed as by a quit: the list window opens again at the next start.
    EXPECT_TRUE(saved->GetBooleanValue(QStringLiteral("MasterListWindowVisible")));
    EXPECT_TRUE(!preferences || !preferences->isVisible());
    EXPECT_TRUE(!list || !list->isVisible());
    EXPECT_FALSE(AppQuitting());
    EXPECT_TRUE(Menus::MenuBarWindow()->isVisible());
    Menus::MenuBarWindow()->hide();
}

TEST_F(LifecycleTest, ListWindowFromTheSettingsAndNoSaveWithoutNewIDs)
{
    Prepare(true);
    // Taken before the start and compared byte for byte afterwards, so even a rewrite with equal
    // settings in another form would show.
    const QByteArray before = ReadAll(SettingsFile());
    StartUp();
    ASSERT_TRUE(Globals::gMasterListWindow);
    EXPECT_TRUE(Globals::gMasterListWindow->isVisible());
    ASSERT_TRUE(Globals::PrismelShell);
    EXPECT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    EXPECT_EQ(ReadAll(SettingsFile()), before); // nothing written at start
}

TEST_F(LifecycleTest, NoListWindowWhenItsKeySaysNo)
{
    Prepare(false);
    StartUp();
    EXPECT_FALSE(Globals::gMasterListWindow);
}

TEST_F(LifecycleTest, LinkStartsOnlyWhenEnabled)
{
    // The same listening port is used for both starts, which leaves the enabled flag as the only
    // setting that differs.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    Prepare(false, false, server.serverPort());
    StartUp();
    EXPECT_FALSE(TessavaneTargetModule::TessavaneSocket);
    // The first run has to be taken down before the second start, as both share the statics of one
    // process.
    AppLifecycle::RunGuarded(AppLifecycle::ShutdownSteps());
    PictureManipulation::Release();

    Prepare(false, true, server.serverPort());
    StartUp();
    EXPECT_TRUE(TessavaneTargetModule::TessavaneSocket);
    // The socket object alone would not show that a connection was made; the server's side does.
    EXPECT_TRUE(server.waitForNewConnection(10000));
}

TEST_F(LifecycleTest, NewRecordingUnitIDsAreSavedAtTheEndOfStartUp)
{
    Prepare(false);
    // What a driver does when it had to make up a recording-unit ID while loading its record.
    Globals::resavePreferencesAfterLoad = true;
    StartUp();
    // The prepared file has no Cameras container, so finding one proves that start-up wrote the
    // file again.
    EXPECT_NE(XMLModule::XMLLoad(SettingsFile().toStdString())->GetContainer(QStringLiteral("Cameras"), 1), nullptr);
}

// A save that fails at quit is told once, and the later steps still run: the helper is stopped.
TEST_F(LifecycleTest, FailedSaveAtQuitStillStopsTheHelper)
{
    Prepare(false);
    StartUp();
    ASSERT_TRUE(Globals::PrismelShell);
    ASSERT_TRUE(Globals::PrismelShell->WaitForRunning(10000));
    // Read while the shell still exists; after the shutdown it is gone, and the number is all that
    // is left to ask the system about the process.
    const qint64 helper = Globals::PrismelShell->ProcessID();
    QFile blocker(dir_.path() + QStringLiteral("/file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // A path that runs through a regular file as if it were a directory cannot be created,
    // whatever rights the user running the test has.
    Globals::gPreferencesFolderitem = (dir_.path() + QStringLiteral("/file/settings.bxml")).toStdString();

    // Capturing starts only now, so the count of one covers the quit alone and no line from
    // start-up.
    Fixtures::LogCapture log;
    AppLifecycle::RunGuarded(AppLifecycle::ShutdownSteps());
    const QStringList lines = log.Lines();
    // Said once, as a failed save and not as an unhandled exception.
    EXPECT_EQ(lines.filter(QStringLiteral("Settings cannot be saved to ")).size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines.filter(QStringLiteral("Unhandled exception")).isEmpty()) << lines.join('\n').toStdString();
    // The failed save can leave its message window open; it is removed here so that it does not
    // stay on for the tests that follow.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("SettingsCannotBeSaved"))
            delete w;
    EXPECT_FALSE(Globals::PrismelShell);
    EXPECT_FALSE(PictureManipulation::CoreImageSharedMemory);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString("/dev/shm" + regionName_)));
    EXPECT_NE(::kill(pid_t(helper), 0), 0); // the helper has ended
}

// Frames dropped since the last minute's line are told at quit while the link can still carry them: the
// server gets the line, though the program ends (and drops what its link has not sent) right after its steps.
TEST_F(LifecycleTest, DropsCountedAtQuitReachTheServer)
{
    FakeTessavaneServer server;
    ASSERT_TRUE(server.Listen());
    Prepare(false, true, server.Port());
    StartUp();
    // The link has to be up before the drop is counted, otherwise the quit would have no
    // connection to send the line through.
    ASSERT_TRUE(server.WaitForGreeting());
    QObject owner;
    // No job is ever queued, so both handlers can be empty. The lane is declared after its owner
    // and is therefore destroyed before it.
    cDecodeLane lane(&owner, [](cDecodeJob&) {}, [](cDecodeJob&) {});
    lane.ReportDropsAs([] { return QStringLiteral("Porch"); });
    // One call gives the "1 frames" in the expected line, and the name function above gives its
    // "Porch".
    lane.CountDropped();
    LogSink::ForgetRepeats();

    AppLifecycle::RunGuarded(AppLifecycle::ShutdownSteps());
    // Stopped directly after the steps with no event loop in between, so the line arrives only if
    // the steps themselves saw it sent.
    TessavaneTargetModule::TessavaneStopTarget();
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("tlBlPorch: 1 frames dropped in the last 1 s, the picture helper could "
                                                 "not adjust them all in time")))
        << server.LogLines.join('\n').toStdString();
}
