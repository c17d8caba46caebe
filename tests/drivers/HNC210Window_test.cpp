// The HNC210 device window (frame-rate popup, users line, enable switch), its settings sheet and the
// new-camera and delete flows.
#include "HNC210Harness.h"
#include "WindowHarness.h"

#include "app/Menus.h"
#include "drivers/hnc210/HNC210ConfigWindow.h"
#include "drivers/hnc210/HNC210Window.h"
#include "recording/LimitRecordingsContainer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>

namespace {

// Runs the HNC210 window and its settings sheet against a fake camera that serves JPEGs and a fake
// server that keeps the packets it receives. Most tests make a record with hncRecord, load a
// driver from it and open the window through windowOf, then work the widgets and check the record,
// the window and the commands sent. The record, the driver and the window share state, so a change
// made through one is checked in the others. A handler for a modal sheet or box is set with
// onModal before the call that opens it, because the checks after that call expect the dialog to
// be closed already.
QStringList labelsOf(QWidget* widget)
{
    QStringList texts;
    // Direct children only: a label inside a nested widget, such as a group box, is not listed.
    for (const QLabel* label : widget->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        texts << label->text();
    return texts;
}

} // namespace

class HNC210WindowTest : public HNC210Test
{
protected:
    // The window is made or shown by the driver and read back from MySetupWindow, so the order of
    // the two steps matters. The cast gives null for a missing window or one of another class,
    // which callers can assert on.
    HNC210Window* windowOf(const std::shared_ptr<HNC210Socket>& driver)
    {
        driver->ShowSetupWindow();
        return qobject_cast<HNC210Window*>(driver->MySetupWindow.data());
    }
};

TEST_F(HNC210WindowTest, ShowsTheCameraItsRateAndItsUsers)
{
    Menus::TheMenuBar(); // the window shows itself, and gets its bar, whatever ran before
    QPointer<HNC210Window> bare = new HNC210Window();
    // Without a device the title has "(Unnamed)" in brackets; the camera with an empty name below
    // gets "Unnamed" without them.
    EXPECT_EQ(bare->windowTitle(), QStringLiteral("HNC210: (Unnamed)"));
    EXPECT_EQ(bare->StatusText->text(), QStringLiteral("Disconnected"));
    EXPECT_EQ(bare->UpdateText->text(), QStringLiteral("none"));
    EXPECT_EQ(bare->FPSPopup->currentText(), QStringLiteral("Max"));
    EXPECT_EQ(bare->StreamCanvas->size(), QSize(241, 153));
    // A bar of height 0 would let the size check below pass with no menu bar at all.
    EXPECT_GT(Menus::MenuBarHeight(bare), 0);
    EXPECT_EQ(bare->size(), QSize(307, 326 + Menus::MenuBarHeight(bare)));
    // No driver holds this window, so the test deletes it.
    delete bare.data();

    FakeHNC210Camera camera;
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 1);
    // The 7 sent with the picture is the user count expected in the window's text below.
    camera.SetReplies({FakeHNC210Camera::Reply(jpeg, 7)});
    const CXMLRef r = hncRecord(camera.Port(), QString());
    const auto driver = loadHNC(r);
    HNC210Window* window = windowOf(driver);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("HNC210: Unnamed"));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("status: disconnected"));
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("SetupWindowVisible")));

    // The counter is attached before the camera is enabled, so the first frame cannot slip past
    // it.
    FrameCounter frames(driver.get());
    window->EnabledCheckbox->setChecked(true);
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 1; }));
    EXPECT_EQ(window->CurrentPicture.size(), QSize(320, 240));
    // Only the end of the text is fixed, as in "  fps( 12)  users( 7)"; the measured rate in front
    // depends on timing and is left open.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("  fps\\( \\d+\\)  users\\( 7\\)$")).match(window->UpdateText->text()).hasMatch())
        << window->UpdateText->text().toStdString();
    window->EnabledCheckbox->setChecked(false);
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("Disconnected"));
    // Read after the camera is switched off, so the comparison shows what the null image does: it
    // must leave the text alone.
    const QString line = window->UpdateText->text();
    window->DisplayImage(QImage());
    EXPECT_EQ(window->UpdateText->text(), line);
}

TEST_F(HNC210WindowTest, FrameRatePopupFollowsAndSetsTheStoredRate)
{
    const CXMLRef r = hncRecord(1);
    const auto driver = loadHNC(r);
    HNC210Window* window = windowOf(driver);
    // Stored rate -> row shown; a rate no row shows leaves the row and the stored rate as they were.
    const struct
    {
        const char* stored; // nullptr: no "FPS"
        const char* row;
    } shown[] = {{"0.5", ".5"}, {"0.25", ".25"}, {"4", "4"}, {"-1", "Max"}, {"1", "1"}, {nullptr, "Max"},
                 {"5", "Max"}, {"0.3", "Max"}};
    // All cases run on one window, so each starts from the row the last one left. "1" moves the
    // popup off Max, which makes Max for the absent rate a real change; 5 and 0.3 then find Max
    // and leave it.
    for (const auto& s : shown) {
        if (s.stored)
            r->SetStringValue(QStringLiteral("FPS"), QString::fromLatin1(s.stored));
        else
            r->removeObject(QStringLiteral("FPS"));
        // With null arguments the window reads the record it already has, which is the one changed
        // just above.
        window->Setup(nullptr, nullptr);
        EXPECT_EQ(window->FPSPopup->currentText(), QString::fromLatin1(s.row)) << (s.stored ? s.stored : "absent");
        // The text is compared, not the number, so "0.5" rewritten as ".5" would fail. The absent
        // case has no text to compare.
        if (s.stored) {
            EXPECT_EQ(r->GetStringValue(QStringLiteral("FPS")), QString::fromLatin1(s.stored)) << "setup stores nothing";
        }
    }

    // Choosing a row stores its rate, and nothing else happens.
    ASSERT_TRUE(link().ConnectWithSession());
    // Counted after the session is up, so its opening packets are not taken for commands caused by
    // the popup.
    const size_t from = server().Packets.size();
    const struct
    {
        const char* row;
        double fps;
    } chosen[] = {{".25", 0.25}, {"1", 1}, {"Max", -1}, {".5", 0.5}, {"3", 3}};
    // Each row differs from the one before it, starting from the Max left above; a combo box
    // signals no change when its current row is chosen again. Max is stored as -1.
    for (const auto& c : chosen) {
        window->FPSPopup->setCurrentText(QString::fromLatin1(c.row));
        EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), c.fps) << c.row;
    }
    // Gives a late command time to arrive, since the next check is that none did.
    RunEventsFor(100);
    EXPECT_TRUE(server().Commands(from).empty());
    EXPECT_FALSE(prefsWritten());
}

TEST_F(HNC210WindowTest, EnabledCheckboxAndTheServerSwitchTheCamera)
{
    ASSERT_TRUE(link().ConnectWithSession());
    FakeHNC210Camera camera;
    const CXMLRef r = hncRecord(camera.Port());
    const auto driver = loadHNC(r);
    HNC210Window* window = windowOf(driver);
    // Marks where the packets of the two switches below begin.
    const size_t from = server().Packets.size();
    window->EnabledCheckbox->setChecked(true);
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("Enabled")));
    ASSERT_TRUE(WaitUntil([&] { return camera.RequestCount() == 1; }));
    // Waiting for UCon before clearing the box keeps the two commands apart and in order.
    ASSERT_TRUE(server().WaitForCommand("UCon"));
    window->EnabledCheckbox->setChecked(false);
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    expectUnitSwitchesFor(server(), from, driver->UniqueID);

    // The server switches it on: the box follows and only the link's own answer goes back.
    cTargetCommand on;
    on.TargetClassType = "Unit";
    on.TargetClassID = driver->UniqueID;
    on.Command = "UCon";
    server().Send(on);
    ASSERT_TRUE(WaitUntil([&] { return window->EnabledCheckbox->isChecked(); }));
    // The count runs from the start of the test: one UCon from the box earlier and one in answer
    // to the server. Connections reaches 2 in the same way.
    ASSERT_TRUE(server().WaitForCommand("UCon", 2));
    ASSERT_TRUE(WaitUntil([&] { return camera.Connections == 2; }));
    // If moving the box from code also sent a command, a third UCon would turn up in this time.
    RunEventsFor(100);
    EXPECT_EQ(server().CountOf("UCon"), 2);
    EXPECT_FALSE(window->SettingUP);
}

TEST_F(HNC210WindowTest, NewCameraCancelLeavesNothing)
{
    // The default name shows that the sheet was filled before it was dismissed. Escape is the way
    // out here; GetInfoAndDelete uses the Cancel button.
    expectNewCameraCancelled<HNC210ConfigWindow>(new HNC210Window(), [](HNC210ConfigWindow* sheet) {
        EXPECT_EQ(sheet->NameField->text(), QStringLiteral("Hawking Netcam"));
        pressEscape(sheet);
    });
}

TEST_F(HNC210WindowTest, NewCameraSaveMakesAndStoresTheCamera)
{
    ASSERT_TRUE(link().ConnectWithSession());
    // Earlier steps may already have sent SULs, so the last check counts from this number.
    const int unitListsBefore = server().CountOf("SULs");
    // A QPointer turns null if the flow destroys the window, which the assertion after SetupForNew
    // looks for.
    QPointer<HNC210Window> window = new HNC210Window();
    onModal<HNC210ConfigWindow>([](HNC210ConfigWindow* sheet) {
        EXPECT_EQ(sheet->PortField->text(), QStringLiteral("4321"));
        EXPECT_EQ(sheet->TimestampPopup->currentText(), QStringLiteral("None"));
        EXPECT_EQ(sheet->LimitRecordingsContainer1->DaysField->text(), QStringLiteral("120"));
        EXPECT_EQ(sheet->LimitRecordingsContainer1->PrerollField->text(), QStringLiteral("10"));
        // Only the address is typed, so the other sheet values stored below are its defaults, with
        // "None" in the popup written as "none".
        sheet->IPAddressField->setText(QStringLiteral("10.0.0.9"));
        sheet->SaveButton->click();
    });
    window->SetupForNew();
    ASSERT_TRUE(window);
    expectNewCameraWindow(window, QStringLiteral("HNC210: Hawking Netcam"));
    EXPECT_EQ(window->FPSPopup->currentText(), QStringLiteral("Max"));
    ASSERT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
    // Containers are numbered from 1, so this is the first and only camera.
    const CXMLRef r = Globals::CamXML->GetContainer(QStringLiteral("Camera"), 1);
    expectStored(r,
                 {{"Type", "HNC210"}, {"Name", "Hawking Netcam"}, {"IPAddress", "10.0.0.9"}, {"Port", "4321"},
                  {"Timestamp", "none"}, {"deleteAfter", "False"}, {"DeleteAfterDays", "120"},
                  {"DoPreroll0", "False"}, {"prerollFrameCount0", "10"}, {"SetupWindowVisible", "True"}},
                 {"Enabled", "FPS", "Path", "UserID", "ControlAPI"});
    const auto driver = std::dynamic_pointer_cast<HNC210Socket>(Globals::CamIndexByName.Value(QStringLiteral("Hawking Netcam")));
    ASSERT_TRUE(driver);
    // The flow made this driver, not loadHNC, so the test adds it to the fixture's list itself.
    hnc_.push_back(driver);
    EXPECT_EQ(Globals::CamIndexByName.Count(), 1);
    EXPECT_EQ(driver->MySetupWindow.data(), window.data());
    EXPECT_EQ(window->Device(), driver);
    EXPECT_FALSE(driver->IsConnected());
    EXPECT_EQ(Globals::CamIndexByID.at(driver->UniqueID), driver);
    // Reads the preferences file back, to show that the camera was saved and not just added in
    // memory.
    const CXMLRef saved = XMLModule::XMLLoad(Globals::gPreferencesFolderitem);
    EXPECT_EQ(saved->GetContainer(QStringLiteral("Cameras"), 1)->GetContainerCount(QStringLiteral("Camera")), 1);
    EXPECT_TRUE(server().WaitForCommand("SULs", unitListsBefore + 2)); // the sheet's and the flow's
}

TEST_F(HNC210WindowTest, SheetLoadsAndSavesTheRecord)
{
    const CXMLRef r = hncRecord(8080, QStringLiteral("Garage"));
    // Capitals on purpose: the popup must still find the row, index 3 below.
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("LARGE"));
    const auto driver = loadHNC(r);
    HNC210Window* window = windowOf(driver);
    // A bystander: its index entry must survive the other camera's renames.
    const auto other = loadHNC(hncRecord(1, QStringLiteral("Shed")));

    HNC210ConfigWindow sheet;
    EXPECT_EQ(sheet.size(), QSize(416, 298));
    EXPECT_EQ(sheet.GroupBox1->title(), QStringLiteral("HNC210 Configuration"));
    for (const char* text : {"Camera Name:", "IP Address:", "Video Port:", "Timestamp:"})
        EXPECT_TRUE(labelsOf(&sheet).contains(QString::fromLatin1(text))) << text;
    sheet.Setup(r, driver, window);
    EXPECT_EQ(sheet.NameField->text(), QStringLiteral("Garage"));
    EXPECT_EQ(sheet.IPAddressField->text(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(sheet.PortField->text(), QStringLiteral("8080"));
    EXPECT_EQ(sheet.TimestampPopup->currentIndex(), 3);

    // Renaming moves the camera's own entry; the port keeps its leading number.
    sheet.NameField->setText(QStringLiteral("Yard"));
    sheet.PortField->setText(QStringLiteral("80abc"));
    sheet.TimestampPopup->setCurrentIndex(1);
    sheet.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("Yard"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Port")), QStringLiteral("80"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Timestamp")), QStringLiteral("small"));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Garage")));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Yard")), driver);
    // Letter case only: stored as typed, the index as it was.
    sheet.NameField->setText(QStringLiteral("YARD"));
    sheet.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("YARD"));
    // Looking up "yard" finds the entry made as "Yard", so index keys ignore case and a change of
    // case needs no move.
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("yard")), driver);
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Shed")), other);

    // A camera without a name is entered under its stream name, and renaming moves that entry.
    const CXMLRef unnamed = hncRecord(1, QString());
    // No row matches "huge", so the popup falls back to row 0 and saving replaces the value with
    // "none".
    unnamed->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("huge"));
    const auto third = loadHNC(unnamed);
    HNC210ConfigWindow again;
    again.Setup(unnamed, third, nullptr);
    // The sheet offers the default name, while the index has the camera under "Unnamed HNC210";
    // saving must remove that key and not look for the name shown.
    EXPECT_EQ(again.NameField->text(), QStringLiteral("Hawking Netcam"));
    EXPECT_EQ(again.TimestampPopup->currentIndex(), 0);
    again.NameField->setText(QStringLiteral("Porch"));
    again.SaveValues();
    EXPECT_EQ(unnamed->GetStringValue(QStringLiteral("Timestamp")), QStringLiteral("none"));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Unnamed HNC210")));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Porch")), third);
    // Yard, Shed and Porch: the renames left no stale or doubled entry.
    EXPECT_EQ(Globals::CamIndexByName.Count(), 3);
}

TEST_F(HNC210WindowTest, SheetRefusesAPortTheCameraCannotHave)
{
    const CXMLRef r = hncRecord(4321);
    const auto driver = loadHNC(r);
    HNC210Window* window = windowOf(driver);
    // 0 and 65536 lie just outside the range 1 to 65535, -5 is below it, and the other two have no
    // leading number to read.
    for (const char* port : {"0", "letters", "", "65536", "-5"}) {
        expectSaveRefused<HNC210ConfigWindow>(port, window, r, driver, &HNC210ConfigWindow::SaveButton_Action,
                                              [&](HNC210ConfigWindow& sheet) {
                                                  // Only the port is changed, so a refusal can come
                                                  // from nothing else in the sheet.
                                                  sheet.PortField->setText(QString::fromLatin1(port));
                                              });
    }
    HNC210ConfigWindow sheet;
    sheet.Setup(r, driver, window);
    // Both ends of the range are accepted; an empty message means there is nothing to refuse.
    for (const char* port : {"1", "65535"}) {
        sheet.PortField->setText(QString::fromLatin1(port));
        EXPECT_TRUE(sheet.ValidationMessage().isEmpty()) << port;
    }
}

TEST_F(HNC210WindowTest, GetInfoAndDelete)
{
    const CXMLRef r = hncRecord(4321, QStringLiteral("Old"));
    const auto driver = loadHNC(r);
    // Held weakly so that the test can see the window go after the delete.
    QPointer<HNC210Window> window = windowOf(driver);
    onModal<HNC210ConfigWindow>([](HNC210ConfigWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("Not kept"));
        sheet->CancelButton->click();
    });
    // The command is given in capitals here and in mixed case below; both must open the sheet.
    EXPECT_TRUE(window->HandleMenuItem(QStringLiteral("FILEGETINFO")));
    // Cancelling leaves SheetReturnValue false, and the typed name never reaches the record.
    EXPECT_FALSE(window->SheetReturnValue);
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("Old"));
    onModal<HNC210ConfigWindow>([](HNC210ConfigWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("New"));
        sheet->SaveButton->click();
    });
    window->HandleMenuItem(QStringLiteral("FileGetInfo"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("HNC210: New"));

    // The button is found by its text, so the box is answered only while one reads exactly
    // "Delete".
    onModal<QMessageBox>([](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QLatin1String("Delete"))
                b->click();
    });
    window->HandleMenuItem(QStringLiteral("EditClear"));
    // The window's deletion is deferred, so it has to be run before the pointer is checked.
    DrainDeferredDeletes();
    EXPECT_FALSE(window);
    // The test's own shared pointer keeps the driver alive, so it can still be asked after leaving
    // the tables.
    EXPECT_TRUE(driver->IsDeleted());
    EXPECT_TRUE(Globals::CamIndexByID.empty());
    EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0);
}
