// The MJPEG device window, its settings sheet, the new-camera flow and the delete flow.
#include "DriverHarness.h"
#include "WindowHarness.h"

#include "app/Menus.h"
#include "app/cProtocolPopupMenu.h"
#include "drivers/mjpeg/MJPEGSetupWindow.h"
#include "drivers/mjpeg/MJPEGWindow.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/ScreenRun.h"
#include "liveview/MonitorWindow.h"
#include "recording/LimitRecordingsContainer.h"
#include "recording/RecordingsLayout.h"
#include "recording/cCaptureFolderPathControl.h"
#include "recording/SaveToFileSheet.h"
#include "recording/cSaveTimer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QToolButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

namespace {

// Finds a button by its exact label, for boxes whose buttons carry their own texts. The result is
// null when no label matches, and also when the matching button is not a QPushButton.
QPushButton* buttonNamed(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}

} // namespace

// Adds nothing of its own: every test here runs on DriverTest's setup and teardown, and the name
// only groups them.
class MJPEGWindowTest : public DriverTest
{
};

// Takes one device window through its life: opened, given statuses and a frame, moved, then closed
// from the menu. The frame is fed straight to the driver, so no camera has to answer.
TEST_F(MJPEGWindowTest, DeviceWindowShowsTheCameraAndItsFrames)
{
    const CXMLRef r = record(1, QString());
    const auto driver = load(r);
    driver->ShowSetupWindow();
    // A QPointer turns null when the window is destroyed, which lets the checks at the end ask
    // whether it is gone without touching freed memory.
    QPointer<cDeviceWindow> window = driver->MySetupWindow.data();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("MJPEG: Unnamed"));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("status: disconnected"));
    EXPECT_EQ(window->UpdateText->text(), QStringLiteral("Idle..."));
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("SetupWindowVisible")));
    EXPECT_FALSE(window->EnabledCheckbox->isChecked());
    // A second call while the window is open must bring back the same window, not make another.
    driver->ShowSetupWindow();
    EXPECT_EQ(driver->MySetupWindow.data(), window.data());

    driver->SetStatus(QStringLiteral("Connecting"));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("Connecting"));
    // A status longer than one line is shown whole, wrapped in the room the line has.
    const QString retry = QStringLiteral("Disconnected (-1) will retry connection in 5");
    driver->SetStatus(retry);
    EXPECT_EQ(window->StatusText->text(), retry);
    // heightForWidth gives the height the wrapped text needs at the label's present width. As long
    // as that is no more than the label's height, no line of it is cut off.
    EXPECT_LE(window->StatusText->heightForWidth(window->StatusText->width()), window->StatusText->height());
    EXPECT_EQ(window->StatusText->toolTip(), retry);
    // A piece of the stream as a camera would send it: a boundary line, an empty header block,
    // then the JPEG. The checks below read what the frame left in the window, so its processing
    // has to be over first.
    driver->ProcessImageData("-b\r\n\r\n" + FakeMJPEGCamera::MakeJPEG(640, 480, 1));
    WaitForRoad(*driver);
    EXPECT_EQ(window->CurrentPicture.size(), QSize(640, 480));
    // The pattern is anchored at the end only, so whatever stands before the rate is left open.
    // The rate itself must be a 0 padded to two characters.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("  fps\\( 0\\)$")).match(window->UpdateText->text()).hasMatch())
        << window->UpdateText->text().toStdString();
    const QString line = window->UpdateText->text();
    window->DisplayImage(QImage()); // nothing changes
    EXPECT_EQ(window->CurrentPicture.size(), QSize(640, 480));
    EXPECT_EQ(window->UpdateText->text(), line);

    // A move by the user is stored; closing (the File menu's Close, the window in front) stores the
    // window as closed and unlinks it.
    window->move(150, 160);
    // The move can reach the window as an event, so the event loop has to run before the record is
    // read.
    QApplication::processEvents();
    EXPECT_TRUE(r->ObjectExists(QStringLiteral("SetupWindowBounds")));
    window->activateWindow();
    // activateWindow is only a request to the window system. This call makes Qt itself treat the
    // window as the active one, so that the menu command has a front window to go to.
    QApplication::setActiveWindow(window);
    EXPECT_TRUE(Menus::Dispatch(QStringLiteral("fileclose")));
    DrainDeferredDeletes();
    EXPECT_FALSE(window);
    EXPECT_FALSE(driver->MySetupWindow);
    EXPECT_FALSE(r->GetBooleanValue(QStringLiteral("SetupWindowVisible")));
}

// Switches the camera on and off through the checkbox alone and follows the effect in three
// places: the record, the camera's peer and the packets the server gets.
TEST_F(MJPEGWindowTest, EnableCheckboxSwitchesTheCameraAndReportsTheUnit)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeMJPEGCamera camera;
    const CXMLRef r = record(camera.Port());
    const auto driver = load(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    // Marks where the packets of this test begin, so that what the session sent while connecting
    // is not taken for a unit switch.
    const size_t from = server().Packets.size();
    // setChecked emits the state change but no click, so the window has to react to the state and
    // not to the mouse.
    window->EnabledCheckbox->setChecked(true);
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("Enabled")));
    // The request shows that the camera was really being contacted before the box is cleared
    // again. Otherwise the switch-off could run on a camera that had not started.
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() == 1; }));
    ASSERT_TRUE(server().WaitForCommand("UCon"));
    window->EnabledCheckbox->setChecked(false);
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Disconnected"));
    expectUnitSwitchesFor(server(), from, driver->UniqueID);
}

// A window made without a device is titled Untitled, and its sheet starts with port 80 and no
// name.
TEST_F(MJPEGWindowTest, NewCameraCancelLeavesNothing)
{
    QPointer<MJPEGWindow> window = new MJPEGWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("MJPEG: Untitled"));
    expectNewCameraCancelled<MJPEGSetupWindow>(window, [](MJPEGSetupWindow* sheet) {
        EXPECT_EQ(sheet->PortField->text(), QStringLiteral("80"));
        EXPECT_TRUE(sheet->NameField->text().isEmpty());
        // A name is typed first so that Cancel has something to throw away.
        sheet->NameField->setText(QStringLiteral("Typed but cancelled"));
        sheet->CancelButton->click();
    });
}

TEST_F(MJPEGWindowTest, NewCameraSaveMakesAndStoresTheCamera)
{
    ASSERT_TRUE(link().ConnectWithSession());
    // Connecting may already have sent such lists, and the wait at the end is for a total. With 1
    // sent before, it waits until there are 3.
    const int unitListsBefore = server().CountOf("SULs");
    QPointer<MJPEGWindow> window = new MJPEGWindow();
    // The handler has to be in place before SetupForNew, because the modal sheet holds the test
    // inside that call until somebody presses a button.
    onModal<MJPEGSetupWindow>([](MJPEGSetupWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("Garage"));
        sheet->AddressField->setText(QStringLiteral("10.0.0.9"));
        sheet->PathField->setText(QStringLiteral("/video.cgi"));
        sheet->SaveButton->click();
    });
    window->SetupForNew();
    ASSERT_TRUE(window);
    expectNewCameraWindow(window, QStringLiteral("MJPEG: Garage"));
    ASSERT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
    const CXMLRef r = Globals::CamXML->GetContainer(QStringLiteral("Camera"), 1);
    // The handler typed only a name, an address and a path, so the values listed here are ones the
    // flow fills in by itself.
    expectStored(r,
                 {{"Type", "MJPEG"}, {"Port", "80"}, {"Timestamp", "none"}, {"ControlAPI", "None"},
                  {"prerollFrameCount0", "10"}},
                 {"UserID", "Enabled"});
    // The flow made this driver, not the test, so it is looked up in the name index and cast to
    // the type the window works with.
    const auto driver = std::dynamic_pointer_cast<MJPEGSocket>(Globals::CamIndexByName.Value(QStringLiteral("Garage")));
    ASSERT_TRUE(driver);
    // load() was not used here, so the driver is added to the fixture's list by hand.
    made_.push_back(driver);
    EXPECT_EQ(driver->MySetupWindow.data(), window.data());
    EXPECT_EQ(window->Device(), driver);
    EXPECT_FALSE(driver->IsConnected());
    EXPECT_TRUE(MovieCapture::recordingUnitIndex.count(driver->getRecordUnitID(0)));
    // On disk at once, and the server hears of the new units.
    const CXMLRef saved = XMLModule::XMLLoad(Globals::gPreferencesFolderitem);
    ASSERT_TRUE(saved->GetContainer(QStringLiteral("Cameras"), 1));
    EXPECT_EQ(saved->GetContainer(QStringLiteral("Cameras"), 1)->GetContainerCount(QStringLiteral("Camera")), 1);
    EXPECT_TRUE(server().WaitForCommand("SULs", unitListsBefore + 2)); // the sheet's and the flow's
}

TEST_F(MJPEGWindowTest, SheetLoadsAndSavesTheRecord)
{
    const CXMLRef r = record(1, QString());
    // Stored in capitals on purpose: the sheet must still find row 2, and saving must write the
    // code back in lower case.
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("MEDIUM"));
    const auto driver = load(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;

    // The sheet is never shown. Setup fills the fields and SaveValues writes them back, so each
    // step can be checked without a modal loop.
    MJPEGSetupWindow sheet;
    sheet.Setup(r, driver, window);
    EXPECT_EQ(sheet.NameField->text(), QStringLiteral("MJPEG Stream"));
    EXPECT_EQ(sheet.PortField->text(), QStringLiteral("1"));
    EXPECT_EQ(sheet.TimestampPopup->currentIndex(), 2);
    EXPECT_EQ(sheet.PasswordField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.GroupBox1->title(), QStringLiteral("MJPEG Steam Configuration"));

    // Renaming moves the index entry held under the empty name.
    sheet.NameField->setText(QStringLiteral("Porch"));
    // Only the leading digits count: "8080abc" passes validation and is stored as 8080.
    sheet.PortField->setText(QStringLiteral("8080abc"));
    // Without a user there are no credentials to keep, so the password typed on the next line must
    // not reach the record either.
    sheet.UserIDField->setText(QString());
    sheet.PasswordField->setText(QStringLiteral("ignored"));
    EXPECT_TRUE(sheet.ValidationMessage().isEmpty());
    sheet.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("Porch"));
    EXPECT_EQ(r->GetIntegerValue(QStringLiteral("Port")), 8080);
    EXPECT_FALSE(r->ObjectExists(QStringLiteral("UserID")));
    EXPECT_FALSE(r->ObjectExists(QStringLiteral("Password")));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Timestamp")), QStringLiteral("medium"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("ControlAPI")), QStringLiteral("None"));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QString()));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Porch")).get(), driver.get());

    // A letter-case change only rewrites the name; a user with an empty password stores both.
    sheet.NameField->setText(QStringLiteral("PORCH"));
    sheet.UserIDField->setText(QStringLiteral("admin"));
    sheet.PasswordField->setText(QString());
    sheet.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("PORCH"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("UserID")), QStringLiteral("admin"));
    EXPECT_TRUE(r->ObjectExists(QStringLiteral("Password")));
    // The lookup ignores letter case: "porch" finds the entry made for "Porch", which is why a
    // change of case alone needs no new index entry.
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("porch")).get(), driver.get());
}

TEST_F(MJPEGWindowTest, SheetRefusesWhatCouldNotReachTheCamera)
{
    const CXMLRef r = record(80);
    const auto driver = load(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    // Each case is one edit that Save must refuse. The ports lie just outside 1 to 65535 or hold
    // no number. A line break in the path would end the HTTP request line early and make "Host: x"
    // a header of its own.
    struct Case
    {
        const char* what;
        std::function<void(MJPEGSetupWindow&)> edit;
    } cases[] = {
        {"port 0", [](MJPEGSetupWindow& s) { s.PortField->setText(QStringLiteral("0")); }},
        {"port letters", [](MJPEGSetupWindow& s) { s.PortField->setText(QStringLiteral("http")); }},
        {"port 65536", [](MJPEGSetupWindow& s) { s.PortField->setText(QStringLiteral("65536")); }},
        {"line break in path", [](MJPEGSetupWindow& s) { s.PathField->setText(QStringLiteral("/a\r\nHost: x")); }},
        {"line break in user", [](MJPEGSetupWindow& s) { s.UserIDField->setText(QStringLiteral("u\nX: 1")); }},
        {"line break in password", [](MJPEGSetupWindow& s) {
             // A password counts only together with a user, so one is set here; otherwise the
             // password would be dropped and its line break with it.
             s.UserIDField->setText(QStringLiteral("u"));
             s.PasswordField->setText(QStringLiteral("p\r"));
         }},
    };
    // Each case goes through the Save button's handler and not through SaveValues, so that the
    // validation stands between the edit and the record.
    for (const Case& c : cases)
        expectSaveRefused<MJPEGSetupWindow>(c.what, window, r, driver, &MJPEGSetupWindow::SaveButton_Action, c.edit);
    // 65535 and 1 are ports.
    MJPEGSetupWindow sheet;
    sheet.Setup(r, driver, window);
    for (const char* port : {"1", "65535"}) {
        sheet.PortField->setText(QString::fromLatin1(port));
        EXPECT_TRUE(sheet.ValidationMessage().isEmpty()) << port;
    }
}

// Opens the settings sheet three times from the menu, cancelled twice and then saved. Only the
// saved one may change the window's title.
TEST_F(MJPEGWindowTest, GetInfoSavedRetitlesTheWindow)
{
    const CXMLRef r = record(80, QStringLiteral("Old"));
    const auto driver = load(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    onModal<MJPEGSetupWindow>([](MJPEGSetupWindow* sheet) { sheet->CancelButton->click(); });
    // The item name is in capitals here and in mixed case below, and the same sheet is expected
    // for both.
    window->HandleMenuItem(QStringLiteral("FILEGETINFO"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("MJPEG: Old"));
    // The sheet is named after its camera and is modal over its own device window.
    QString title;
    // These start at values that differ from the expected ones, so a sheet that never opened would
    // fail the checks.
    Qt::WindowModality modality = Qt::NonModal;
    QWidget* over = nullptr;
    // The sheet's properties are copied out while it is open, because it may be gone by the time
    // HandleMenuItem returns.
    onModal<MJPEGSetupWindow>([&](MJPEGSetupWindow* sheet) {
        title = sheet->windowTitle();
        modality = sheet->windowModality();
        over = sheet->parentWidget();
        sheet->CancelButton->click();
    });
    window->HandleMenuItem(QStringLiteral("FileGetInfo"));
    EXPECT_EQ(title, QStringLiteral("Old"));
    EXPECT_EQ(modality, Qt::WindowModal);
    EXPECT_EQ(over, window);
    onModal<MJPEGSetupWindow>([](MJPEGSetupWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("New"));
        sheet->SaveButton->click();
    });
    EXPECT_TRUE(window->HandleMenuItem(QStringLiteral("FileGetInfo")));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("MJPEG: New"));
}

// Runs the delete command twice, answered with Cancel and then with Delete, and checks that only
// the second answer touches the record, the window and the index.
TEST_F(MJPEGWindowTest, DeleteAsksFirst)
{
    const CXMLRef r = record(80);
    const auto driver = load(r);
    driver->ShowSetupWindow();
    QPointer<cDeviceWindow> window = driver->MySetupWindow.data();
    onModal<QMessageBox>([](QMessageBox* box) {
        EXPECT_EQ(box->text(), QStringLiteral("Are you sure you want to permanently delete this camera?"));
        buttonNamed(box, QStringLiteral("Cancel"))->click();
    });
    window->HandleMenuItem(QStringLiteral("EditClear"));
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
    EXPECT_TRUE(window);

    onModal<QMessageBox>([](QMessageBox* box) { buttonNamed(box, QStringLiteral("Delete"))->click(); });
    window->HandleMenuItem(QStringLiteral("EditClear"));
    // The window may be destroyed through a deferred delete, so those are run before the QPointer
    // is asked.
    DrainDeferredDeletes();
    EXPECT_FALSE(window);
    // The test's own shared pointer keeps the object alive after the deletion, so the driver can
    // still be asked for its state.
    EXPECT_TRUE(driver->IsDeleted());
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0);
    EXPECT_TRUE(Globals::CamIndexByID.empty());
}

TEST_F(MJPEGWindowTest, ShowRecordingsFolderRevealsTheFolderTheMoviesAreIn)
{
    QTemporaryDir temp;
    // Both globals outlive this test, so their values are kept here and put back at the end.
    const auto savedRoot = Globals::AutoCaptureRootFolder;
    const auto savedReveal = cCaptureFolderPathControl::Reveal;
    QStringList revealed;
    // Stands in for the real call: it notes the path and reports success, so no folder is opened
    // on the desktop.
    cCaptureFolderPathControl::Reveal = [&](const QString& item) {
        revealed << item;
        return true;
    };
    const QString root = temp.path() + QStringLiteral("/movies");
    Globals::AutoCaptureRootFolder = root.toStdString();
    // The stream's movies lie under its safe name; the raw name would lead out of the root.
    const QString name = QStringLiteral("../Porch/.cam");
    const QString safe = root + QLatin1Char('/') + RecordingsLayout::SafeComponent(name);
    // Both folders are made, the safe one and the one the raw name leads to. A path built from the
    // raw name would then be revealed as well and show up in the list, not drop out because its
    // folder is missing.
    ASSERT_TRUE(QDir().mkpath(safe));
    ASSERT_TRUE(QDir().mkpath(root + QLatin1Char('/') + name));
    const CXMLRef r = record(1, name);
    const auto driver = load(r);
    driver->ShowSetupWindow();
    ASSERT_TRUE(driver->MySetupWindow);
    driver->MySetupWindow->HandleMenuItem(QStringLiteral("ShowRecordingsFolderMenu"));
    QPointer<MonitorWindow> monitor = new MonitorWindow();
    monitor->Setup(0, r);
    // The driver did not open this monitor window, so it is tied to its camera by hand.
    monitor->ParentDevice = driver;
    monitor->HandleMenuItem(QStringLiteral("ShowRecordingsFolderMenu"));
    // One entry from the device window and one from the monitor window, both naming the same
    // folder.
    EXPECT_EQ(revealed, (QStringList{safe, safe}));
    delete monitor.data();
    Globals::AutoCaptureRootFolder = savedRoot;
    // The replacement writes to a list local to this test, so it must not stay installed after the
    // test returns.
    cCaptureFolderPathControl::Reveal = savedReveal;
}

TEST_F(MJPEGWindowTest, MonitorWindowSizesItselfToTheFirstPicture)
{
    // A screen that holds every size here.
    if (!Fixtures::RunsOnScreenOfSize(QSize(2560, 1440)))
        return;
    // The expected sizes follow one pattern: the picture plus 10 in width and 30 in height, kept
    // within 568 to 1024 wide and 420 to 1024 high. So 640x480 gives 650x510, 320x240 is raised to
    // 568x420, and 1280x720 gives 1290x750, cut to 1024x750.
    const struct
    {
        QSize picture, window;
    } cases[] = {{{640, 480}, {650, 510}}, {{320, 240}, {568, 420}}, {{1280, 720}, {1024, 750}}, {{2000, 1500}, {1024, 1024}}};
    Menus::TheMenuBar(); // the window gets its bar, whatever ran before; the bar comes on top of the size
    for (const auto& c : cases) {
        QPointer<MonitorWindow> window = new MonitorWindow();
        window->Setup(0, record(1));
        // An empty image must not use up the one sizing: firstUpdate stays set for the first real
        // picture.
        window->SetImage(QImage(), false);
        EXPECT_TRUE(window->firstUpdate);
        QImage picture(c.picture, QImage::Format_RGB888);
        picture.fill(Qt::gray);
        window->SetImage(picture, false);
        const QSize expected = c.window + QSize(0, Menus::MenuBarHeight(window));
        EXPECT_EQ(window->size(), expected) << c.picture.width();
        // By the same pattern this picture would ask for 568x420, so a second sizing would show in
        // each case whose first picture gave another size.
        picture = QImage(100, 100, QImage::Format_RGB888);
        window->SetImage(picture, false); // only the first picture sizes the window
        EXPECT_EQ(window->size(), expected);
        // The sizes are shown in thousands of bytes and the time is divided by 1000 as well: 45000
        // becomes 45k and 12400 becomes 12ms.
        QVariantMap stats{{QStringLiteral("origsize"), 45000}, {QStringLiteral("finalsize"), 30000},
                          {QStringLiteral("total"), 12400.0}};
        window->loadProfileData(&stats);
        EXPECT_EQ(window->ImageInfoLabel->text(), QStringLiteral("original size: 45k processed: 30k render time: 12ms"));
        delete window.data();
    }
}

TEST_F(MJPEGWindowTest, ControlInterfaceCodesSurviveTheSheet)
{
    const CXMLRef r = record(80);
    const auto driver = load(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    // Each case gives the code in the record (null for none at all), the row the sheet must show
    // and the code a save must leave. "airsight" is matched whatever its case and saved in the
    // row's own spelling.
    const struct
    {
        const char* stored;
        int row;
        const char* saved;
    } cases[] = {{nullptr, 0, "None"}, {"airsight", 3, "Airsight"}, {"FoscamMJPEG", 1, "FoscamMJPEG"},
                 {"ZoneMinder", 0, "ZoneMinder"}}; // a code no row carries is kept, not turned into "None"
    for (const auto& c : cases) {
        if (c.stored)
            r->SetStringValue(QStringLiteral("ControlAPI"), QString::fromLatin1(c.stored));
        else
            r->removeObject(QStringLiteral("ControlAPI"));
        // A new sheet for each case, so that a code remembered from the one before cannot decide
        // the outcome.
        MJPEGSetupWindow sheet;
        sheet.Setup(r, driver, window);
        // Row 0 stands both for no code and for a code without a row, so the row alone cannot tell
        // what to save; the sheet has to remember the unlisted code.
        EXPECT_EQ(sheet.ProtocolPopup->currentIndex(), c.row) << c.saved;
        sheet.SaveValues();
        EXPECT_EQ(r->GetStringValue(QStringLiteral("ControlAPI")), QString::fromLatin1(c.saved));
    }
    // Choosing a row replaces the unlisted code.
    MJPEGSetupWindow sheet;
    // The last case left "ZoneMinder" in the record, so this sheet starts with an unlisted code.
    sheet.Setup(r, driver, window);
    sheet.ProtocolPopup->setCurrentIndex(2);
    // Qt emits activated only when the user picks a row, not for setCurrentIndex. It is sent by
    // hand here so that the sheet takes this for a choice.
    emit sheet.ProtocolPopup->activated(2);
    sheet.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("ControlAPI")), QStringLiteral("FoscamH264"));
}

// Opens the snapshot sheet twice from the device window: cancelled, then saved after one refused
// attempt. The second pass is checked in the record, in the timer and in the preferences file.
TEST_F(MJPEGWindowTest, SaveToFileSheetSetsUpTheSnapshotTimer)
{
    const CXMLRef r = record(80);
    const auto driver = load(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;

    // Cancel: an empty container stays, nothing is saved, no timer.
    onModal<SaveToFileSheet>([](SaveToFileSheet* sheet) {
        EXPECT_EQ(sheet->MinutesField->text(), QStringLiteral("5"));
        sheet->CancelButton->click();
    });
    EXPECT_TRUE(window->HandleMenuItem(QStringLiteral("FileSaveToFile")));
    ASSERT_TRUE(r->GetContainer(QStringLiteral("RegularSave"), 1));
    EXPECT_FALSE(driver->RegularSaveTimer);
    EXPECT_FALSE(prefsWritten());

    // On without a file is refused; with one it is stored, saved and the timer runs.
    const QString file = QDir(temp_.path()).filePath(QStringLiteral("porch.jpg"));
    onModal<SaveToFileSheet>([file](SaveToFileSheet* sheet) {
        sheet->SaveToFIleCheckbox->setChecked(true);
        sheet->MinutesField->setText(QStringLiteral("3"));
        // One press steps the typed 3 down to 2, the value the stored minutes and the timer's
        // period are checked against.
        sheet->DownButton->click();
        EXPECT_EQ(sheet->MinutesField->text(), QStringLiteral("2"));
        bool warned = false;
        // This handler is set from inside the open sheet, before the Save click that raises the
        // warning, because the box is modal too and would hold that click until it is answered.
        onModal<QMessageBox>([&warned](QMessageBox* box) {
            warned = box->text() == QLatin1String("You must select a valid file");
            box->accept();
        });
        sheet->SaveButton->click();
        EXPECT_TRUE(warned);
        // A refused save leaves the sheet open, so the same sheet can be given a file and saved
        // again.
        EXPECT_TRUE(sheet->isVisible());
        sheet->ChooseFile(file);
        sheet->SaveButton->click();
    });
    window->HandleMenuItem(QStringLiteral("FileSaveToFile"));
    const CXMLRef settings = r->GetContainer(QStringLiteral("RegularSave"), 1);
    EXPECT_TRUE(settings->GetBooleanValue(QStringLiteral("Enabled")));
    EXPECT_EQ(settings->GetDoubleValue(QStringLiteral("minutes")), 2.0);
    // The stored path is resolved before it is compared, so the test does not depend on the form
    // it is stored in.
    EXPECT_EQ(cSaveTimer::ResolvePath(settings->GetStringValue(QStringLiteral("Path"))), file);
    ASSERT_TRUE(driver->RegularSaveTimer);
    // 2 minutes x 60 x 1000 = 120000 milliseconds.
    EXPECT_EQ(driver->RegularSaveTimer->Period(), 120000);
    EXPECT_TRUE(prefsWritten());
}

TEST_F(MJPEGWindowTest, RecordingLimitsPanel)
{
    // What is typed and what must be stored. Leading digits are taken, so "25 frames" gives 25 and
    // "7.9" gives 7. Days without a positive number are stored as 120, while frames never go below
    // 1: "0", "-2" and an empty field all give 1.
    const struct
    {
        const char* days;
        const char* frames;
        int32_t savedDays, savedFrames;
    } cases[] = {{"120", "10", 120, 10}, {"letters", "25 frames", 120, 25}, {"7.9", "0", 7, 1},
                 {"-3", "", 120, 1}, {"", "-2", 120, 1}};
    for (const auto& c : cases) {
        const CXMLRef r = CXML::Create(QStringLiteral("Camera"));
        // The key is in capitals and the value in lower case, and the panel must still read it as
        // set. Saving then leaves the value as "True".
        r->SetStringValue(QStringLiteral("DOPREROLL2"), QStringLiteral("true"));
        LimitRecordingsContainer panel;
        // The 2 picks the keys that end in it. saveToXML gets no number, so the panel has to
        // remember this one to write prerollFrameCount2.
        panel.loadFromXML(r, 2);
        EXPECT_TRUE(panel.DoPreRollCheckbox->isChecked());
        // The record holds neither number, so both fields show their defaults.
        EXPECT_EQ(panel.DaysField->text(), QStringLiteral("120"));
        EXPECT_EQ(panel.PrerollField->text(), QStringLiteral("10"));
        panel.DaysField->setText(QString::fromLatin1(c.days));
        panel.PrerollField->setText(QString::fromLatin1(c.frames));
        panel.saveToXML(r);
        EXPECT_EQ(r->GetStringValue(QStringLiteral("deleteAfter")), QStringLiteral("False"));
        EXPECT_EQ(r->GetIntegerValue(QStringLiteral("DeleteAfterDays")), c.savedDays) << c.days;
        EXPECT_EQ(r->GetIntegerValue(QStringLiteral("prerollFrameCount2")), c.savedFrames) << c.frames;
        EXPECT_EQ(r->GetStringValue(QStringLiteral("DoPreroll2")), QStringLiteral("True"));
    }
}
