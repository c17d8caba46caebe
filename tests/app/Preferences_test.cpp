// The settings file: its place, taking over an older version's file, a file that does not load, the
// "Cameras" container and the recordings root.
#include "app/Globals.h"
#include "app/Preferences.h"
#include "settings/FileExchange.h"
#include "settings/XMLModule.h"

#include "fixtures/LogCapture.h"

#include <QApplication>
#include <QWidget>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class PreferencesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        savedConfig_ = qgetenv("XDG_CONFIG_HOME");
        savedHome_ = qgetenv("HOME");
        QDir().mkpath(Config());
        QDir().mkpath(Home());
        qputenv("XDG_CONFIG_HOME", Config().toLocal8Bit());
        qputenv("HOME", Home().toLocal8Bit());
    }
    void TearDown() override
    {
        qputenv("XDG_CONFIG_HOME", savedConfig_);
        qputenv("HOME", savedHome_);
        XMLModule::XMLRoot.reset();
        Globals::CamXML.reset();
    }
    QString Config() const { return dir_.path() + QStringLiteral("/config"); }
    QString Home() const { return dir_.path() + QStringLiteral("/home"); }
    QString Current() const { return Config() + QStringLiteral("/com.tessavane.orlamere.bxml"); }
    QString Older() const { return Config() + QStringLiteral("/com.corvath.velquist.plist"); }

    static void Write(const QString& path, const QString& marker)
    {
        const CXMLRef tree = CXML::Create();
        tree->SetStringValue(QStringLiteral("Marker"), marker);
        ASSERT_TRUE(tree->SaveToFile(path.toStdString()));
    }

    // Closes the visible "settings cannot be saved" messages and says how many there were.
    static int CloseSaveFailureMessages()
    {
        int boxes = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QStringLiteral("SettingsCannotBeSaved") && w->isVisible()) {
                ++boxes;
                delete w;
            }
        return boxes;
    }

    QTemporaryDir dir_;
    QByteArray savedConfig_, savedHome_;
};

} // namespace

TEST_F(PreferencesTest, FirstStartWritesNothingUntilASave)
{
    Globals::LoadPreferences();
    EXPECT_EQ(QString::fromStdString(Globals::gPreferencesFolderitem.string()), Current());
    ASSERT_TRUE(XMLModule::XMLRoot);
    ASSERT_EQ(XMLModule::XMLRoot->Containers().size(), 2u); // element 0 stays empty
    EXPECT_EQ(XMLModule::XMLRoot->Containers()[1], Globals::CamXML);
    EXPECT_EQ(Globals::CamXML->Name(), QStringLiteral("Cameras"));
    EXPECT_FALSE(QFile::exists(Current()));

    // Default recordings root: the movies folder's "orlamere", created; the key stays absent.
    EXPECT_EQ(QString::fromStdString(Globals::AutoCaptureRootFolder.string()), Home() + QStringLiteral("/Videos/orlamere"));
    EXPECT_TRUE(QDir(Home() + QStringLiteral("/Videos/orlamere")).exists());
    EXPECT_FALSE(XMLModule::XMLRoot->ObjectExists(QStringLiteral("autocaptureroot")));

    Globals::SavePreferences();
    ASSERT_TRUE(QFile::exists(Current()));
    EXPECT_EQ(QFile::permissions(Current()) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);
}

TEST_F(PreferencesTest, OlderFileTakenOverOnlyWithoutACurrentOne)
{
    Write(Older(), QStringLiteral("older"));
    Globals::LoadPreferences();
    EXPECT_FALSE(QFile::exists(Older()));
    EXPECT_TRUE(QFile::exists(Current()));
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("Marker")), QStringLiteral("older"));

    // Both present: the current file is never replaced by the older one.
    Write(Older(), QStringLiteral("older again"));
    Write(Current(), QStringLiteral("current"));
    Globals::LoadPreferences();
    EXPECT_TRUE(QFile::exists(Older()));
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("Marker")), QStringLiteral("current"));
    EXPECT_EQ(XMLModule::XMLLoad(Current().toStdString())->GetStringValue(QStringLiteral("Marker")),
              QStringLiteral("current"));
}

TEST_F(PreferencesTest, FileThatDoesNotLoadIsKeptBeforeTheFirstSave)
{
    QFile damaged(Current());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
    damaged.write("this is not a settings tree at all");
    damaged.close();
    // Readable by all, as an older program may have left it; the copy is the owner's alone all the same.
    damaged.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);

    Globals::LoadPreferences();
    Globals::SavePreferences();

    const QStringList copies = QDir(Config()).entryList({QStringLiteral("com.tessavane.orlamere.bxml.unreadable-*")});
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("unreadable-\\d{8}-\\d{6}$")).match(copies[0]).hasMatch());
    QFile copy(Config() + QLatin1Char('/') + copies[0]);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("this is not a settings tree at all"));
    EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                    QFileDevice::WriteOther),
              QFileDevice::Permissions());

    // A file that loads is not copied.
    Globals::LoadPreferences();
    EXPECT_EQ(QDir(Config()).entryList({QStringLiteral("*.unreadable-*")}).size(), 1);
}

TEST_F(PreferencesTest, UnreadableFileIsMovedAsideAndAFailedMoveRefusesEverySave)
{
    // Something at the settings path that cannot be read (a folder: no user reads it as a file) goes
    // aside by rename, which needs no read permission; the first save then starts a new file.
    QDir().mkpath(Current() + QStringLiteral("/inside"));
    {
        Fixtures::LogCapture log;
        Globals::LoadPreferences();
        EXPECT_TRUE(log.Lines().contains(
            QStringLiteral("tlBl: unable to load TDBD file: com.tessavane.orlamere.bxml with message: Is a directory")));
    }
    const QStringList aside = QDir(Config()).entryList({QStringLiteral("com.tessavane.orlamere.bxml.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(QDir(Config() + QLatin1Char('/') + aside[0] + QStringLiteral("/inside")).exists());
    Globals::SavePreferences();
    EXPECT_TRUE(XMLModule::XMLLoad(Current().toStdString())->GetContainer(QStringLiteral("Cameras"), 1));

    // A damaged file that cannot be moved aside: no save of this run writes over it.
    QFile damaged(Current());
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("damaged but precious");
    damaged.close();
    FileExchange::SetRenameFunction([](const std::filesystem::path&, const std::filesystem::path&) { return EACCES; });
    struct Restore
    {
        ~Restore() { FileExchange::SetRenameFunction(nullptr); }
    } restore;
    Fixtures::LogCapture log;
    Globals::LoadPreferences();
    EXPECT_TRUE(log.Lines().contains(QStringLiteral(
        "tlBl: the settings file does not load and cannot be moved aside (Permission denied); settings will not be saved")));
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("Marker"), QStringLiteral("new"));
    Globals::SavePreferences();
    Globals::SavePreferences();
    // The user hears it once, as of any save that fails, not only in the log at start.
    const QStringList told = log.Lines().filter(QStringLiteral("Settings cannot be saved to "));
    ASSERT_EQ(told.size(), 1) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(told[0].contains(Current()));
    EXPECT_EQ(CloseSaveFailureMessages(), 1);
    ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
    EXPECT_EQ(damaged.readAll(), QByteArray("damaged but precious"));
    damaged.close();

    // The next run, once the file can go aside, saves again.
    FileExchange::SetRenameFunction(nullptr);
    Globals::LoadPreferences();
    Globals::SavePreferences();
    EXPECT_EQ(QDir(Config()).entryList({QStringLiteral("com.tessavane.orlamere.bxml.unreadable-*")}).size(), 2);
    EXPECT_TRUE(QFile::exists(Current()));
}

TEST_F(PreferencesTest, StartUpRemovesTemporaryFilesOfKilledSaves)
{
    Write(Current(), QStringLiteral("current"));
    for (const char* name : {"/812_com.tessavane.orlamere.bxml", "/1234567_com.tessavane.orlamere.bxml"}) {
        QFile stale(Config() + QLatin1String(name));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("a whole copy of the settings");
    }
    Globals::LoadPreferences();
    EXPECT_EQ(QDir(Config()).entryList(QDir::Files | QDir::Hidden), QStringList{"com.tessavane.orlamere.bxml"});
    EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("Marker")), QStringLiteral("current"));
}

TEST_F(PreferencesTest, CamerasContainerAndStoredRoot)
{
    const CXMLRef tree = CXML::Create();
    const CXMLRef other = CXML::Create(QStringLiteral("Other"));
    tree->InsertContainer(other);
    const QString stored = dir_.path() + QStringLiteral("/not-created");
    tree->SetFile(QStringLiteral("autocaptureroot"), std::filesystem::path(stored.toStdString()));
    ASSERT_TRUE(tree->SaveToFile(Current().toStdString()));

    Globals::LoadPreferences();
    // The missing container is appended after the existing children.
    ASSERT_EQ(XMLModule::XMLRoot->Containers().size(), 3u);
    EXPECT_EQ(XMLModule::XMLRoot->Containers()[2], Globals::CamXML);
    // A stored root is used unchanged, whether or not it exists.
    EXPECT_EQ(QString::fromStdString(Globals::AutoCaptureRootFolder.string()), stored);
    EXPECT_FALSE(QDir(stored).exists());

    // Two "Cameras" containers: the first is used.
    const CXMLRef first = CXML::Create(QStringLiteral("Cameras"));
    first->SetStringValue(QStringLiteral("which"), QStringLiteral("first"));
    const CXMLRef second = CXML::Create(QStringLiteral("cameras"));
    const CXMLRef two = CXML::Create();
    two->InsertContainer(first);
    two->InsertContainer(second);
    ASSERT_TRUE(two->SaveToFile(Current().toStdString()));
    Globals::LoadPreferences();
    EXPECT_EQ(Globals::CamXML->GetStringValue(QStringLiteral("which")), QStringLiteral("first"));
}

TEST_F(PreferencesTest, AFileCutShortIsKeptAsideAndNeverOverwritten)
{
    const CXMLRef tree = CXML::Create();
    const CXMLRef cameras = CXML::Create(QStringLiteral("Cameras"));
    for (const char* name : {"Porch", "Garage"}) {
        const CXMLRef camera = CXML::Create(QStringLiteral("Camera"));
        camera->SetStringValue(QStringLiteral("Name"), QString::fromLatin1(name));
        cameras->InsertContainer(camera);
    }
    tree->InsertContainer(cameras);
    const QByteArray half = tree->SaveToString().left(tree->SaveToString().size() / 2);
    QFile cut(Current());
    ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
    cut.write(half);
    cut.close();

    {
        Fixtures::LogCapture log;
        Globals::LoadPreferences();
        EXPECT_TRUE(log.Lines().filter(QStringLiteral("unable to load TDBD file: com.tessavane.orlamere.bxml")).size() == 1)
            << log.Lines().join('\n').toStdString();
    }
    Globals::SavePreferences();
    const QStringList aside = QDir(Config()).entryList({QStringLiteral("com.tessavane.orlamere.bxml.unreadable-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(Config() + QLatin1Char('/') + aside[0]);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), half);
}

TEST_F(PreferencesTest, ASettingsLinkToAMissingFileIsSavedOrSaysOnceThatItCannotBe)
{
    // A link to a file not made yet (settings kept in a synchronised folder): the first save makes it.
    const QString synced = dir_.path() + QStringLiteral("/synced");
    QDir().mkpath(synced);
    ASSERT_TRUE(QFile::link(synced + QStringLiteral("/orlamere.bxml"), Current()));
    Globals::LoadPreferences();
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("Marker"), QStringLiteral("kept"));
    {
        Fixtures::LogCapture log;
        Globals::SavePreferences();
        EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join('\n').toStdString();
    }
    EXPECT_EQ(XMLModule::XMLLoad((synced + QStringLiteral("/orlamere.bxml")).toStdString())
                  ->GetStringValue(QStringLiteral("Marker")),
              QStringLiteral("kept"));
    EXPECT_EQ(QFile::permissions(synced + QStringLiteral("/orlamere.bxml")) &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());

    // A link into a folder that is not there: no exception leaves the save, and the user hears of it once.
    QFile::remove(Current());
    ASSERT_TRUE(QFile::link(dir_.path() + QStringLiteral("/gone/orlamere.bxml"), Current()));
    Globals::LoadPreferences();
    Fixtures::LogCapture log;
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(Globals::SavePreferences());
    const QStringList told = log.Lines().filter(QStringLiteral("Settings cannot be saved to "));
    ASSERT_EQ(told.size(), 1) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(told[0].contains(Current()));
    EXPECT_EQ(CloseSaveFailureMessages(), 1);
}
