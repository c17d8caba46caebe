// The Preferences window: the link tab edits the link's container at every keystroke and starts or stops the
// link from its box; the capture tab stores its numbers, with their lower bounds, when the window closes.
#include "windows/TessavaneSetupWindow.h"

#include "app/Menus.h"
#include "app/Preferences.h"
#include "fixtures/FakeTessavaneServer.h"
#include "fixtures/LinkHarness.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TestWait.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTessavaneSocket.h"
#include "settings/XMLModule.h"

#include "recording/DiskSpaceManagerThread.h"
#include "recording/cCaptureFolderPathControl.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What a user's keystrokes do to a line edit.
void Type(QWidget* field, const QString& text)
{
    // Each character goes as its own key press, with key code 0 and the character as the event's
    // text, which is what a line edit inserts. sendEvent delivers at once, so the field has
    // handled the whole text on return, one change per character where setText would make a single
    // one.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}

// Deletes leftwards from the cursor, which setText and typing leave at the end. Presses with
// nothing left to delete do nothing, so callers pass a generous count, such as 64 to empty a short
// field.
void Backspace(QWidget* field, int times)
{
    for (int i = 0; i < times; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
        QApplication::sendEvent(field, &press);
    }
}

// Gives each test a fresh settings tree and a temporary folder, then points the program's globals
// at them. The window works on those globals, so a test drives it through the tree and reads the
// results back from the same tree.
class PreferencesWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ResetProgramState();
        savedOptionKey_ = Menus::OptionKeyDown;
        // Reports the key as not held, so the real keyboard cannot change what a window shows at
        // opening. A test that needs the key held replaces this before it opens the window.
        Menus::OptionKeyDown = [] { return false; };
        ASSERT_TRUE(dir_.isValid());
        XMLModule::XMLRoot = CXML::Create();
        link = CXML::Create(QStringLiteral("TessavaneData"));
        XMLModule::XMLRoot->InsertContainer(link);
        // The one node is now child of the root, the link's container and this fixture's member. A
        // value set through link is therefore what the window loads, and what the window stores is
        // visible through link.
        TessavaneTargetModule::TessavaneXML = link;
        root = fs::path(dir_.path().toStdString()) / "Movies";
        fs::create_directories(root);
        Globals::AutoCaptureRootFolder = root;
        // The "settings" folder is not created here, so a settings file found after a close also
        // shows that saving made its folder.
        settingsFile = fs::path(dir_.path().toStdString()) / "settings" / "orlamere.plist";
        Globals::gPreferencesFolderitem = settingsFile;
    }

    void TearDown() override
    {
        // The program state is reset while the temporary folder still exists: dir_ is a member,
        // and members are destroyed after TearDown has returned.
        ResetProgramState();
        Menus::OptionKeyDown = savedOptionKey_;
        TessavaneSetupWindow::ChooseFolder = savedChooser_;
    }

    // Goes through the same call the program uses, so the result is the window held in the global
    // pointer. With a window already open, it returns that one again instead of a new one.
    TessavaneSetupWindow* Open()
    {
        TessavaneTargetModule::ShowTessavaneWindow();
        return TessavaneTargetModule::TessavaneWindow;
    }

    // Closing leaves the window's deletion pending, and draining carries it out. The caller's
    // pointer is dangling afterwards and must not be used again.
    static void Close(TessavaneSetupWindow* window)
    {
        window->close();
        DrainDeferredDeletes();
    }

    // Reads the raw text, with no default and no parsing, and keeps two cases apart: a missing key
    // gives "<absent>", while a key stored with empty text gives "".
    static QString Stored(const CXMLRef& node, const char* key)
    {
        const auto raw = node->RawValue(QString::fromLatin1(key));
        return raw ? QString::fromUtf8(*raw) : QStringLiteral("<absent>");
    }

    CXMLRef link;
    fs::path root;
    fs::path settingsFile;

private:
    QTemporaryDir dir_;
    std::function<bool()> savedOptionKey_;
    // Taken when the fixture is constructed, before SetUp and the test body run, so it holds the
    // chooser as it was before the test could replace it.
    std::function<QString(QWidget*)> savedChooser_ = TessavaneSetupWindow::ChooseFolder;
};

TEST_F(PreferencesWindowTest, OpensOnTheCaptureTabWithDefaultsAndWritesNothingOnLoad)
{
    Menus::TheMenuBar(); // the window gets its bar, whatever ran before
    TessavaneSetupWindow* w = Open();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Preferences");
    // The menu bar's height comes on top of the 451 pixels of content, so the expected size is
    // computed from the bar rather than fixed. Equal minimum and maximum sizes then keep the user
    // from resizing the window.
    EXPECT_EQ(w->size(), QSize(525, 451 + Menus::MenuBarHeight(w)));
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    ASSERT_EQ(w->TabPanel1->count(), 2);
    EXPECT_EQ(w->TabPanel1->tabText(0), "Movie Capture");
    EXPECT_EQ(w->TabPanel1->tabText(1), "Tessavane");
    EXPECT_EQ(w->TabPanel1->currentIndex(), 0);
    EXPECT_EQ(w->SaveButton->text(), "Done");
    EXPECT_TRUE(w->SaveButton->isDefault());

    // Link tab from an empty container.
    EXPECT_FALSE(w->EnabledCheckbox->isChecked());
    EXPECT_EQ(w->EnabledCheckbox->text(), "Send Video Streams to Tessavane");
    EXPECT_EQ(w->OrlamereNameField->text(), "");
    EXPECT_EQ(w->IPAddressField->text(), "localhost");
    EXPECT_EQ(w->PortField->text(), "52301");
    EXPECT_EQ(w->UserIDField->text(), "");
    EXPECT_FALSE(w->UserIDField->isEnabled());
    EXPECT_EQ(w->PasswordField->text(), "");
    EXPECT_EQ(w->PasswordField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(w->StatusText()->text(), "Idle...");
    EXPECT_FALSE(w->StaticText7->isEnabled());

    // Capture tab from a root without recording keys.
    EXPECT_EQ(w->megLimitField->text(), "100");
    EXPECT_EQ(w->playbackFPSField->text(), "8");
    EXPECT_EQ(w->snippetLengthField->text(), "5");
    EXPECT_EQ(w->qualitySlider->value(), 300);
    EXPECT_EQ(w->qualitySlider->minimum(), 25);
    EXPECT_EQ(w->qualitySlider->maximum(), 580);
    EXPECT_TRUE(w->ReapNowButton->isEnabled());
    EXPECT_FALSE(w->ReapFilesProgressWheel->isVisible());
    EXPECT_FALSE(w->RestartBackgroundButton->isVisible());

    // Loading wrote no default and started nothing.
    for (const char* key : {"TessavaneTargetEnabled", "Name", "TessavaneTargetAddress", "TessavaneTargetPort",
                            "TessavaneUserID", "TessavanePassword"})
        EXPECT_EQ(Stored(link, key), "<absent>") << key;
    EXPECT_EQ(TessavaneTargetModule::TessavaneSocket, nullptr);

    // A second request brings the same window forward without reloading it.
    link->SetStringValue(QStringLiteral("Name"), QStringLiteral("changed behind its back"));
    Open();
    EXPECT_EQ(TessavaneTargetModule::TessavaneWindow, w);
    // Still the text from the first load: the fields are filled at opening and do not follow later
    // changes in the tree.
    EXPECT_EQ(w->OrlamereNameField->text(), "");
}

TEST_F(PreferencesWindowTest, LoadShowsStoredTextsAsTheyAreWithoutActing)
{
    // The odd capitals show that reading the flag ignores case. The last check of this test finds
    // the same spelling still stored, so loading does not normalise it either.
    link->SetStringValue(QStringLiteral("TessavaneTargetEnabled"), QStringLiteral("tRUE"));
    link->SetStringValue(QStringLiteral("Name"), QStringLiteral("Den"));
    // A default replaces a missing key, not an empty one: without the key the address field shows
    // "localhost", but with empty text stored it stays empty.
    link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QString()); // present but empty
    link->SetStringValue(QStringLiteral("TessavaneTargetPort"), QStringLiteral("port?"));
    link->SetStringValue(QStringLiteral("TessavaneUserID"), QStringLiteral("kim"));
    link->SetStringValue(QStringLiteral("TessavanePassword"), QStringLiteral("pa55"));
    // These texts are below the bound (30 against 50), only partly numeric, or not numeric at all.
    // Parsing and bounds belong to the close, so loading has to show them untouched.
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("DiskSpaceLimit"), QStringLiteral("30"));
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("playbackfps"), QStringLiteral("12.5fps"));
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("snippetlength"), QStringLiteral("x"));
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("defaultquality"), QStringLiteral("444"));

    TessavaneSetupWindow* w = Open();
    EXPECT_TRUE(w->EnabledCheckbox->isChecked());
    EXPECT_EQ(TessavaneTargetModule::TessavaneSocket, nullptr) << "loading must not start the link";
    EXPECT_EQ(w->OrlamereNameField->text(), "Den");
    EXPECT_EQ(w->IPAddressField->text(), "");
    EXPECT_EQ(w->PortField->text(), "port?");
    EXPECT_EQ(w->UserIDField->text(), "kim");
    EXPECT_EQ(w->PasswordField->text(), "pa55");
    // Shown unparsed and unclamped.
    EXPECT_EQ(w->megLimitField->text(), "30");
    EXPECT_EQ(w->playbackFPSField->text(), "12.5fps");
    EXPECT_EQ(w->snippetLengthField->text(), "x");
    EXPECT_EQ(w->qualitySlider->value(), 444);
    EXPECT_EQ(Stored(link, "TessavaneTargetEnabled"), "tRUE");
}

TEST_F(PreferencesWindowTest, EveryKeystrokeStoresTheWholeTextAndThePasswordIsNeverLogged)
{
    TessavaneSetupWindow* w = Open();
    // Capturing starts once the window is open, so it covers the edits and the close but not the
    // loading.
    Fixtures::LogCapture log;

    // Clearing counts as an edit too and stores empty text at once, which also gives the digits
    // below an empty field to start from.
    w->PortField->clear();
    EXPECT_EQ(Stored(link, "TessavaneTargetPort"), "");
    QStringList ports;
    // The stored value is read after each key, so the list records the steps. Storing at the end
    // of editing would pass a check of the final "8080" but fail this one.
    for (const QString& key : {QStringLiteral("8"), QStringLiteral("0"), QStringLiteral("8"), QStringLiteral("0")}) {
        Type(w->PortField, key);
        ports << Stored(link, "TessavaneTargetPort");
    }
    EXPECT_EQ(ports, QStringList({"8", "80", "808", "8080"}));

    struct Case
    {
        QLineEdit* field;
        const char* key;
    };
    for (const Case& c : {Case{w->OrlamereNameField, "Name"}, Case{w->IPAddressField, "TessavaneTargetAddress"},
                          Case{w->PasswordField, "TessavanePassword"}}) {
        Type(c.field, QStringLiteral("ab:9"));
        // Compared with the field's own text because the fields do not all start empty: the
        // address begins as "localhost" and becomes "localhostab:9".
        EXPECT_EQ(Stored(link, c.key), c.field->text()) << c.key;
        Backspace(c.field, 64);
        EXPECT_EQ(Stored(link, c.key), "") << c.key << ": a cleared field stores empty text";
    }
    Type(w->PasswordField, QStringLiteral("Zq7!hidden"));
    EXPECT_EQ(Stored(link, "TessavanePassword"), "Zq7!hidden") << "stored plain, as typed";
    // The stored value is plain, while the displayed text is masked by the field's password echo
    // mode.
    EXPECT_EQ(w->PasswordField->displayText().contains(QStringLiteral("Zq7")), false);

    // Editing never restarts the link nor writes the file.
    EXPECT_EQ(TessavaneTargetModule::TessavaneSocket, nullptr);
    EXPECT_FALSE(fs::exists(settingsFile));
    Close(w);
    EXPECT_TRUE(fs::exists(settingsFile));
    // Checked after the close, so lines logged while the file was being saved are searched as well
    // as those from typing.
    for (const QString& line : log.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("Zq7!hidden"))) << line.toStdString();
}

TEST_F(PreferencesWindowTest, CaptureNumbersAreStoredAtCloseWithTheirLowerBounds)
{
    // One row is a key, the text left in its field and the text expected after the close. The
    // leading number counts and its fraction is cut: "75.9" gives 75 and "2500 megs" gives 2500.
    // Text without a number ends at the lower bound, like a number below it: 50 for the disk
    // limit, 1 for the other two.
    struct Case
    {
        const char* key;
        QString entry;
        QString stored;
    };
    const Case cases[] = {
        {"DiskSpaceLimit", "49", "50"},      {"DiskSpaceLimit", "50", "50"},
        {"DiskSpaceLimit", "75.9", "75"},    {"DiskSpaceLimit", "", "50"},
        {"DiskSpaceLimit", "lots", "50"},    {"DiskSpaceLimit", "-200", "50"},
        {"DiskSpaceLimit", "2500 megs", "2500"},
        {"playbackfps", "0", "1"},           {"playbackfps", "12.5", "12"},
        {"playbackfps", "30", "30"},         {"snippetlength", "0", "1"},
        {"snippetlength", "12.5", "12"},     {"snippetlength", "abc", "1"},
    };
    for (const Case& c : cases) {
        // 777 matches no expected result, so it tells a value not yet written from one written by
        // the close.
        XMLModule::XMLRoot->SetStringValue(QString::fromLatin1(c.key), QStringLiteral("777"));
        TessavaneSetupWindow* w = Open();
        // A key that matches neither comparison falls through to the snippet length field, so a
        // row with a new key needs its own branch here.
        QLineEdit* field = QString::fromLatin1(c.key) == "DiskSpaceLimit" ? w->megLimitField
                           : QString::fromLatin1(c.key) == "playbackfps"  ? w->playbackFPSField
                                                                          : w->snippetLengthField;
        field->setText(c.entry);
        EXPECT_EQ(Stored(XMLModule::XMLRoot, c.key), "777") << "nothing stored before the close";
        Close(w);
        EXPECT_EQ(Stored(XMLModule::XMLRoot, c.key), c.stored) << c.key << " from '" << c.entry.toStdString() << "'";
    }
}

TEST_F(PreferencesWindowTest, UnchangedCloseStoresDefaultsAndRaisesALowLimit)
{
    // Loading wrote nothing, but closing writes all four values as the window shows them, so an
    // untouched window turns the defaults into stored settings.
    Close(Open());
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "DiskSpaceLimit"), "100");
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "playbackfps"), "8");
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "defaultquality"), "300");
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "snippetlength"), "5");

    // The bound applies to whatever the field holds at the close, edited or not: 30 is loaded,
    // shown as 30 and stored as 50. The slider's 580 is the top of its range and is stored
    // unchanged.
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("DiskSpaceLimit"), QStringLiteral("30"));
    TessavaneSetupWindow* w = Open();
    EXPECT_EQ(w->megLimitField->text(), "30");
    w->qualitySlider->setValue(580);
    Close(w);
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "DiskSpaceLimit"), "50");
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "defaultquality"), "580");
}

TEST_F(PreferencesWindowTest, DoneSavesOutsideAQuitAndAQuitLeavesTheSaveToTheApplication)
{
    TessavaneSetupWindow* w = Open();
    // The argument true means the application is quitting, and the result false lets the close go
    // on. The handler is called directly, without close(), to look at this step alone.
    EXPECT_FALSE(w->Event_CancelClose(true));
    EXPECT_EQ(TessavaneTargetModule::TessavaneWindow, nullptr);
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "playbackfps"), "8") << "values reach the tree at quit too";
    EXPECT_FALSE(fs::exists(settingsFile)) << "no file written from the window at quit";
    // The handler cleared the global pointer but left the window alive, and no close() was called
    // to schedule its deletion, so the test frees it.
    delete w;

    // "Done", Return in a field, Escape in a field and the close box all close it the same way.
    const std::vector<std::function<void(TessavaneSetupWindow*)>> ways = {
        [](TessavaneSetupWindow* w) { w->SaveButton->click(); },
        [](TessavaneSetupWindow* w) {
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QApplication::sendEvent(w->PortField, &enter);
        },
        [](TessavaneSetupWindow* w) {
            QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(w->playbackFPSField, &escape);
        },
        [](TessavaneSetupWindow* w) { w->close(); },
    };
    // Each way of closing gets its own number, 15 to 18, so a value left by the round before
    // cannot satisfy the check.
    int fps = 15;
    for (const auto& closeIt : ways) {
        std::error_code ec;
        // The old file goes first, so that finding one afterwards proves this close wrote it. The
        // error code overload keeps a failed removal from throwing.
        fs::remove(settingsFile, ec);
        w = Open();
        w->playbackFPSField->setText(QString::number(fps));
        // Becomes null when the window is destroyed, so the deletion can be checked without
        // touching freed memory.
        const QPointer<TessavaneSetupWindow> watched = w;
        closeIt(w);
        DrainDeferredDeletes();
        EXPECT_TRUE(watched.isNull());
        EXPECT_EQ(TessavaneTargetModule::TessavaneWindow, nullptr);
        ASSERT_TRUE(fs::exists(settingsFile));
        // Loads the file back from disk instead of looking at the live tree. This shows the order
        // inside the close: the field's value must reach the tree before the tree is written.
        const CXMLRef saved = XMLModule::XMLLoad(settingsFile);
        ASSERT_NE(saved, nullptr);
        EXPECT_EQ(Stored(saved, "playbackfps"), QString::number(fps));
        ++fps;
    }
}

TEST_F(PreferencesWindowTest, RestartButtonFollowsTheOptionKeyAtOpeningOnly)
{
    for (const bool held : {false, true}) {
        Menus::OptionKeyDown = [held] { return held; };
        TessavaneSetupWindow* w = Open();
        EXPECT_EQ(w->RestartBackgroundButton->isVisible(), held);
        EXPECT_EQ(w->RestartBackgroundButton->text(), "Restart Background Heloer");
        // The key changes to the opposite state while the window is open, and events run for a
        // while. A window that kept asking for the key would then flip the button.
        Menus::OptionKeyDown = [held] { return !held; };
        RunEventsFor(50);
        EXPECT_EQ(w->RestartBackgroundButton->isVisible(), held);
        Close(w);
    }
}

// Ticking the box starts the link against the address and port stored at that moment; edits while it is
// up change nothing until the next tick.
TEST_F(PreferencesWindowTest, TheBoxStartsAndStopsTheLinkAndEditsWaitForTheNextTick)
{
    FakeTessavaneServer first;
    FakeTessavaneServer second;
    ASSERT_TRUE(first.Listen());
    ASSERT_TRUE(second.Listen());
    link->SetStringValue(QStringLiteral("TessavaneTargetAddress"), QStringLiteral("127.0.0.1"));
    link->SetIntegervalue(QStringLiteral("TessavaneTargetPort"), first.Port());

    TessavaneSetupWindow* w = Open();
    EXPECT_EQ(w->StatusText()->text(), "Idle...");
    w->EnabledCheckbox->click();
    // The click handler runs before click() returns, so the flag and the status line can be
    // checked at once. The connection itself needs the event loop, hence the waits that follow.
    EXPECT_EQ(Stored(link, "TessavaneTargetEnabled"), "True");
    EXPECT_TRUE(w->StatusText()->text().startsWith(QStringLiteral("Connecting... ")));
    ASSERT_TRUE(first.WaitForGreeting());
    // The server having its greeting does not mean the client's socket already reports itself
    // connected, so that side is awaited separately. The pointer is tested first because it is
    // null while no link runs.
    ASSERT_TRUE(WaitUntil([] {
        return TessavaneTargetModule::TessavaneSocket && TessavaneTargetModule::TessavaneSocket->IsConnected();
    }));

    // Ten presses are more than enough, since a port number has at most five digits.
    Backspace(w->PortField, 10);
    Type(w->PortField, QString::number(second.Port()));
    EXPECT_EQ(Stored(link, "TessavaneTargetPort"), QString::number(second.Port()));
    // Leaves time for an unwanted reconnection to show itself. The counts then prove that none
    // happened: still one connection on the first server and none on the second.
    RunEventsFor(300);
    EXPECT_TRUE(first.ClientConnected()) << "an edited port keeps the running connection";
    EXPECT_EQ(first.Connections, 1);
    EXPECT_EQ(second.Connections, 0);

    w->EnabledCheckbox->click();
    EXPECT_EQ(Stored(link, "TessavaneTargetEnabled"), "False");
    EXPECT_EQ(TessavaneTargetModule::TessavaneSocket, nullptr);
    // The socket object is gone as soon as the box is unticked, but the server learns of it
    // through its own events, so this side has to be waited for.
    EXPECT_TRUE(WaitUntil([&] { return !first.ClientConnected(); }));
    const QString lastLine = w->StatusText()->text();
    RunEventsFor(200);
    EXPECT_EQ(w->StatusText()->text(), lastLine) << "unticking shows no line of its own";

    w->EnabledCheckbox->click();
    EXPECT_TRUE(w->StatusText()->text().startsWith(QStringLiteral("Connecting... ")));
    ASSERT_TRUE(second.WaitForGreeting()) << "the next tick uses the port typed meanwhile";
    EXPECT_EQ(first.Connections, 1);
}

// Adds control over the two things the capture tab depends on: the free space figure, and how long
// a disk space run lasts. With hold set, a background run stops at its free space query until the
// test lets it go.
class CaptureFolderTest : public PreferencesWindowTest
{
protected:
    void SetUp() override
    {
        PreferencesWindowTest::SetUp();
        DiskSpaceManager::SetFreeSpaceProbe([this](const fs::path&) -> int64_t {
            // A run (off the main thread) waits here while the test holds it.
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                while (hold.load())
                    QThread::msleep(5);
            return free.load();
        });
    }
    void TearDown() override
    {
        // The order matters. The hold is lifted first, or a waiting run could not end; then the
        // run finishes, and only then is the state it uses reset. The probe captures this fixture,
        // so it is removed before the fixture is destroyed.
        hold = false;
        WaitUntil([] { return !DiskSpaceManager::IsRunning(); });
        DrainDeferredDeletes();
        PreferencesWindowTest::TearDown();
        DiskSpaceManager::SetFreeSpaceProbe(nullptr);
        Globals::gDiskSpaceManagerThread = nullptr;
        Globals::gLastReapedMovies = QDateTime();
    }
    // Atomic, like hold, because the test changes them while a run may be reading them on another
    // thread. A negative figure means the space could not be read.
    std::atomic<int64_t> free{1'500'000'000};
    std::atomic<bool> hold{false};
};

TEST_F(CaptureFolderTest, BrowseSetsTheFolderAtOnceAndTheFreeSpaceLineFollows)
{
    TessavaneSetupWindow* w = Open();
    // Units are decimal: 1,500,000,000 bytes read as 1.5gb, and further down 900,000 as 900k and
    // 3,500,000 as 3.5mb. The name in the line is the last part of the folder's path.
    EXPECT_EQ(w->diskSpaceLabel->text(), "(Movies volume has 1.5gb space available)");
    EXPECT_EQ(w->myPathControl->File(), QString::fromStdString(root.string()));

    // Cancelled: nothing changes but the line is rewritten.
    free = 2'600'000'000;
    TessavaneSetupWindow::ChooseFolder = [](QWidget*) { return QString(); };
    w->BrowseButton->click();
    EXPECT_EQ(Globals::AutoCaptureRootFolder, root);
    EXPECT_EQ(Stored(XMLModule::XMLRoot, "autocaptureroot"), "<absent>");
    EXPECT_EQ(w->diskSpaceLabel->text(), "(Movies volume has 2.6gb space available)");

    // Chosen, not yet existing: created, in the global and the tree at once; the file waits for the close.
    const fs::path chosen = root.parent_path() / "Elsewhere" / "Clips";
    TessavaneSetupWindow::ChooseFolder = [&](QWidget*) { return QString::fromStdString(chosen.string()); };
    free = 900'000;
    w->BrowseButton->click();
    EXPECT_TRUE(fs::is_directory(chosen));
    EXPECT_EQ(Globals::AutoCaptureRootFolder, chosen);
    EXPECT_EQ(XMLModule::XMLRoot->GetFile(QStringLiteral("autocaptureroot")), std::optional<fs::path>(chosen));
    EXPECT_EQ(w->myPathControl->File(), QString::fromStdString(chosen.string()));
    EXPECT_EQ(w->diskSpaceLabel->text(), "(Clips volume has 900k space available)");
    EXPECT_FALSE(fs::exists(settingsFile));

    // A figure that cannot be read says so.
    free = -1;
    // A cancelled choice serves here just to have the line rewritten, so the folder's name stays
    // "Clips" while the figure turns unknown.
    TessavaneSetupWindow::ChooseFolder = [](QWidget*) { return QString(); };
    w->BrowseButton->click();
    EXPECT_EQ(w->diskSpaceLabel->text(), "(Clips volume has unknown space available)");

    // The 5 s refresh, at its real length once.
    free = 3'500'000;
    // Nothing is clicked after the figure changes, so the timer has to bring the new line. The
    // time allowed is derived from the timer's own interval and follows it if that changes.
    EXPECT_TRUE(WaitUntil([&] { return w->diskSpaceLabel->text() == "(Clips volume has 3.5mb space available)"; },
                          AfterTimer(w->DiskSpaceUPdateTimer->interval())))
        << w->diskSpaceLabel->text().toStdString();

    // A name too long for the line gives up its middle, never the figure; the whole line is its tip.
    const fs::path wordy = root.parent_path() / "Recordings of every camera around the house and the garden";
    TessavaneSetupWindow::ChooseFolder = [&](QWidget*) { return QString::fromStdString(wordy.string()); };
    w->BrowseButton->click();
    const QString line = w->diskSpaceLabel->text();
    // Where the name is cut depends on the font's width, so the check covers the start, the
    // ellipsis and the end rather than an exact text.
    EXPECT_TRUE(line.startsWith("(Re") && line.contains(QChar(0x2026)) &&
                line.endsWith("n volume has 3.5mb space available)"))
        << line.toStdString();
    EXPECT_EQ(w->diskSpaceLabel->toolTip(),
              "(Recordings of every camera around the house and the garden volume has 3.5mb space available)");
}

// Browse opens the folder chooser at the recordings folder the window shows; without one that exists, at
// the movies folder.
TEST_F(CaptureFolderTest, BrowseStartsAtTheRecordingsFolder)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
    const bool hadConfig = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    // The environment belongs to the whole process, so it is put back on any exit, including an
    // early return from a failed assertion. An unset variable is unset again rather than left as
    // empty text.
    const auto restore = qScopeGuard([&] {
        qputenv("HOME", savedHome);
        if (hadConfig)
            qputenv("XDG_CONFIG_HOME", savedConfig);
        else
            qunsetenv("XDG_CONFIG_HOME");
    });
    // A home of its own, whose movies folder is its "Videos".
    qputenv("HOME", home.path().toLocal8Bit());
    // Points at a folder that does not exist, so the user's own folder settings are not read and
    // the movies folder falls back to "Videos" in the temporary home.
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
    const fs::path movies = fs::path(home.path().toStdString()) / "Videos";
    fs::create_directories(movies);

    TessavaneSetupWindow* w = Open();
    const struct
    {
        const char* what;
        fs::path recordings, start;
    } cases[] = {{"set", root, root}, {"none", fs::path(), movies}, {"gone", root / "Gone", movies}};
    for (const auto& c : cases) {
        // Changed with the window already open, so the starting folder has to be worked out at the
        // click, not at opening.
        Globals::AutoCaptureRootFolder = c.recordings;
        QString shown;
        // The chooser is modal and the click does not return until it closes, so the timer must be
        // running beforehand. It looks every 10 ms for the dialog, notes its folder and cancels it
        // from within the dialog's own event loop.
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
                poll.stop();
                shown = dialog->directory().absolutePath();
                dialog->reject();
            }
        });
        poll.start();
        w->BrowseButton->click();
        EXPECT_EQ(shown.toStdString(), c.start.string()) << c.what;
        EXPECT_EQ(Globals::AutoCaptureRootFolder, c.recordings) << c.what; // cancelled: left as it was
    }
}

TEST_F(CaptureFolderTest, ReapButtonAndWheelFollowEveryRun)
{
    TessavaneSetupWindow* w = Open();

    // A run started by the periodic timer shows within a tick.
    const int tick = AfterTimer(w->reapFileTimer->interval());
    // Set before the run starts, so the run cannot finish before the window's timer has had a
    // chance to notice it.
    hold = true;
    ASSERT_TRUE(DiskSpaceManager::StartRun());
    EXPECT_TRUE(WaitUntil([&] { return !w->ReapNowButton->isEnabled() && w->ReapFilesProgressWheel->isVisible(); }, tick));

    // A click while it runs only says so.
    const QPointer<DiskSpaceManagerThread> running = Globals::gDiskSpaceManagerThread;
    QString shown;
    // Scheduled before the call below because the message box blocks until it is dismissed; this
    // reads its text and accepts it.
    QTimer::singleShot(50, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shown = box->text();
            box->accept();
        }
    });
    // A click on a disabled button does nothing, so the handler is called directly to reach its
    // own check for a running scan.
    w->ReapNowButton_Action(); // the button itself is disabled meanwhile
    EXPECT_EQ(shown, "the disk space manager is currently running, please wait for it to complete before starting another scan");
    EXPECT_EQ(Globals::gDiskSpaceManagerThread, running);

    hold = false;
    EXPECT_TRUE(WaitUntil([&] { return w->ReapNowButton->isEnabled() && !w->ReapFilesProgressWheel->isVisible(); }, tick));

    // Idle: the click starts a run with the day's age pass due, and shows it at once.
    hold = true;
    const QDateTime before = QDateTime::currentDateTime();
    w->ReapNowButton->click();
    // Checked straight after the click with no wait, so the handler itself must update the button
    // and wheel rather than leave it to the next timer tick.
    EXPECT_FALSE(w->ReapNowButton->isEnabled());
    EXPECT_TRUE(w->ReapFilesProgressWheel->isVisible());
    EXPECT_TRUE(DiskSpaceManager::IsRunning());
    // The last reap is dated one day back, 86,400 seconds before the click, which makes the age
    // pass due. Five seconds of tolerance cover the time between the two clock readings.
    EXPECT_NEAR(double(Globals::gLastReapedMovies.secsTo(before)), 86400.0, 5.0);
    hold = false;
    EXPECT_TRUE(WaitUntil([&] { return w->ReapNowButton->isEnabled() && !w->ReapFilesProgressWheel->isVisible(); }, tick));
}

} // namespace
