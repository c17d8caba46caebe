// The IP9100 device window (four inputs, their boxes, the resolution popup, the enable box, the
// new-device flow) and its settings sheet.
#include "IP9100Harness.h"
#include "WindowHarness.h"
#include "app/Menus.h"

#include "drivers/ip9100/IP9100ConfigWindow.h"
#include "drivers/ip9100/IP9100Window.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Keeps only the commands aimed at the "Unit" class, in the order they were sent, so other traffic
// does not disturb the counts. The callers pass an earlier Packets.size() as from, which leaves
// out all that was sent before that moment.
std::vector<cTargetCommand> unitCommands(FakeTessavaneServer& server, size_t from)
{
    std::vector<cTargetCommand> units;
    for (const cTargetCommand& c : server.Commands(from))
        if (c.TargetClassType == "Unit")
            units.push_back(c);
    return units;
}

// Lists the keys by index from 0, in stored order, which is what lets the sheet test compare the
// order of writing. The list is a copy, so a caller may remove keys from the node while it walks
// the result.
QStringList keysOf(const CXMLRef& node)
{
    QStringList keys;
    for (int i = 0; i < node->GetKeyCount(); ++i)
        keys << node->GetKeyByIndex(i);
    return keys;
}

// The window of File > New, whose device reconnects soon after a loss.
class QuickRetryWindow : public IP9100Window
{
protected:
    // The window makes its device through this hook, so overriding it is how a test shortens the
    // retry period of a device that does not come from loadDevice.
    std::shared_ptr<cCameraDriver> createDriver() override
    {
        return std::make_shared<IP9100Socket>(cDriverPeriods{.retry = 200});
    }
};

} // namespace

// Adds nothing to the base fixture but a suite name of its own; deviceRecord, loadDevice, link,
// server and devices_ are all inherited.
class IP9100WindowTest : public IP9100Test
{
};

// Opens the window from a stored record with gaps in it, feeds one picture straight into the
// device, then closes the window and checks what the device and the record keep.
TEST_F(IP9100WindowTest, ShowsTheDeviceAndItsFourInputs)
{
    const CXMLRef r = deviceRecord(1);
    // An absent key and an empty one are different cases: without Input3Name the caption falls
    // back to "input 3", while an Input4Name that is present but empty gives an empty caption.
    r->removeObject(QStringLiteral("Name"));
    r->removeObject(QStringLiteral("Input3Name"));
    r->SetStringValue(QStringLiteral("Input4Name"), QString());
    // This flag alone makes loading the device open its window; the test never calls
    // ShowSetupWindow.
    r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    const auto device = loadDevice(r);
    // A QPointer turns null when its window is deleted, which the checks after close() rely on.
    QPointer<IP9100Window> window = device->Window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->size(), QSize(828, 290 + Menus::MenuBarHeight(window))); // the bar sits above the contents
    EXPECT_EQ(window->windowTitle(), QStringLiteral("IP9100: "));
    EXPECT_EQ(window->InfoText->text(), QStringLiteral("not connected: (IP:127.0.0.1)"));
    const QString captions[] = {QStringLiteral("Yard"), QStringLiteral("Drive"), QStringLiteral("input 3"), QString()};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(window->StreamEnabledCheckbox(i)->text(), captions[i]) << i;
        EXPECT_FALSE(window->StreamEnabledCheckbox(i)->isChecked()) << i;
        EXPECT_EQ(window->CaptureDateText(i)->text(), QStringLiteral("none")) << i;
        EXPECT_EQ(window->StreamCanvas(i)->size(), QSize(160, 120)) << i;
    }
    // Index -1 means no row is selected: the popup claims no resolution until somebody picks one.
    EXPECT_EQ(window->ResolutionPopup->currentIndex(), -1);
    QStringList rows;
    for (int row = 0; row < window->ResolutionPopup->count(); ++row)
        rows << window->ResolutionPopup->itemText(row) + QLatin1Char('=') + window->ResolutionPopup->itemData(row).toString();
    // The number behind each row is what a choice sends as ResType, so row order and item data
    // must stay in step with the device's requests.
    EXPECT_EQ(rows, (QStringList{"176*144=0", "352*288=1", "320*240=2", "640*480=3"}));
    // No "Save To File..." on this window.
    EXPECT_FALSE(window->HandleMenuItem(QStringLiteral("FileSaveToFile")));

    // A picture of input 1: only its canvas, its time and its box change; no command goes out.
    device->RawJPEGData[1] = FakeIP9100::MakePicture(1, 640, 480);
    // GotImage takes the input's index and works on the bytes in that RawJPEGData slot, so the
    // slot has to be filled first.
    device->GotImage(1);
    EXPECT_EQ(window->ScaledPicts[1].size(), QSize(640, 480));
    EXPECT_TRUE(window->ScaledPicts[0].isNull());
    EXPECT_NE(window->CaptureDateText(1)->text(), QStringLiteral("none"));
    EXPECT_TRUE(window->StreamEnabledCheckbox(1)->isChecked());
    // The arriving picture ticked the box from code. Had that counted as a click, a control
    // request would now be under way and Busy() would not be 0.
    EXPECT_EQ(device->Control().Busy(), 0);
    window->DisplayImage(1, QImage()); // keeps the picture
    EXPECT_EQ(window->ScaledPicts[1].size(), QSize(640, 480));

    // Closing only schedules the deletion, so the deferred deletes must run before the pointer can
    // be null. Closing also clears the device's link to the window and the record's visible flag,
    // so a later load would not open it again.
    window->close();
    DrainDeferredDeletes();
    EXPECT_FALSE(window);
    EXPECT_FALSE(device->MySetupWindow);
    EXPECT_FALSE(r->GetBooleanValue(QStringLiteral("SetupWindowVisible")));
}

// Follows the status line through connect, loss, reconnect and switching off, with the window
// already open before the first connection is made.
TEST_F(IP9100WindowTest, TheConnectionLineFollowsTheConnection)
{
    // As after a restart: the window opens with the record, before the device has connected.
    FakeIP9100 fake;
    const CXMLRef r = deviceRecord(fake.StreamPort());
    r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto device = loadDevice(r, fake.ControlPort(), {.retry = 1000});
    QPointer<IP9100Window> window = device->Window();
    ASSERT_TRUE(window);
    const QString connected = QStringLiteral("CONNECTED TO: (IP:127.0.0.1)");
    const QString notConnected = QStringLiteral("not connected: (IP:127.0.0.1)");
    // The connection is made by the event loop, so the text has to be waited for; the window must
    // pick up the change without being set up again.
    ASSERT_TRUE(WaitUntil([&] { return window->InfoText->text() == connected; }));
    EXPECT_TRUE(device->IsConnected());

    // Lost, then back with the next attempt.
    fake.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return window->InfoText->text() == notConnected; }));
    // The reconnect comes only after the retry period, so the time limit is derived from that
    // period instead of using the default wait.
    ASSERT_TRUE(WaitUntil([&] { return window->InfoText->text() == connected; }, AfterTimer(device->RetryPeriod)));
    EXPECT_EQ(fake.Connections, 2);

    // Switched off.
    device->SetEnabled(false);
    // Checked without waiting: SetEnabled(false) must have updated the line by the time it
    // returns.
    EXPECT_EQ(window->InfoText->text(), notConnected);
}

// Checks both directions: a user's click sends a control request to the device and a unit command
// to the server, while a change made by the device only moves the boxes.
TEST_F(IP9100WindowTest, BoxesAndPopupSwitchTheDevice)
{
    // The unit commands checked below travel over this session, so it has to exist before the
    // first click.
    ASSERT_TRUE(link().ConnectWithSession());
    FakeIP9100 fake;
    const CXMLRef r = deviceRecord(fake.StreamPort());
    // The device is not enabled yet, so the control requests below go out without a stream
    // connection.
    const auto device = loadDevice(r, fake.ControlPort());
    device->ShowSetupWindow();
    IP9100Window* window = device->Window();
    ASSERT_TRUE(window);
    // Marks the end of the traffic so far; commands sent while loading the device and opening the
    // window are not counted.
    const size_t from = server().Packets.size();

    // Turns input 2 on, input 0 on, then input 2 off again. Each request carries the whole set of
    // inputs as bits added to 256: 256+4 = 260, then 256+4+1 = 261, then 256+1 = 257.
    window->StreamEnabledCheckbox(2)->click();
    window->StreamEnabledCheckbox(0)->click();
    window->StreamEnabledCheckbox(2)->click();
    window->ResolutionPopup->setCurrentIndex(3);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so the test has to
    // emit it itself to set off the request.
    emit window->ResolutionPopup->activated(3);
    window->ResolutionPopup->setCurrentIndex(2);
    emit window->ResolutionPopup->activated(2);
    ASSERT_TRUE(controlDone(*device));
    EXPECT_EQ(fake.ControlRequests,
              (QStringList{"/SetChannel.cgi?Channel=260", "/SetChannel.cgi?Channel=261", "/SetChannel.cgi?Channel=257",
                           "/ChangeResolution.cgi?ResType=3", "/ChangeResolution.cgi?ResType=2"}));
    // "UCof" belongs to the last of the three clicks, so once it has arrived the two "UCon"
    // commands sent before it are there to be counted as well.
    ASSERT_TRUE(server().WaitForCommand("UCof"));
    const auto units = unitCommands(server(), from);
    // Three box clicks give three unit commands; the two resolution changes add none.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].Command, QByteArray("UCon"));
    // A unit's ID is the device's UniqueID plus the input's index from 0, so input 2 is addressed
    // as UniqueID + 2.
    EXPECT_EQ(units[0].TargetClassID, device->UniqueID + 2);
    EXPECT_EQ(units[1].TargetClassID, device->UniqueID + 0);
    EXPECT_EQ(units[2].Command, QByteArray("UCof"));
    // The chosen resolution goes to the device only and is not kept in the record.
    EXPECT_FALSE(r->ObjectExists(QStringLiteral("Resolution")));

    // The device sets the boxes without a command going out.
    const size_t before = server().Packets.size();
    // The arguments are inputs 0 to 3 in order, so inputs 1 and 3 end up checked, which the loop
    // expresses as i % 2 == 1.
    device->SetActiveChannels(false, true, false, true);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(window->StreamEnabledCheckbox(i)->isChecked(), i % 2 == 1) << i;

    // "Enable Device" connects and sends no unit command.
    window->EnabledCheckbox->click();
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("Enabled")));
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    // A command that must not come cannot be waited for, so the event loop runs a little longer to
    // give a stray one time to show up.
    RunEventsFor(50);
    EXPECT_TRUE(unitCommands(server(), before).empty());
    // Setup with two null arguments must leave the window on its present device, still showing the
    // live connection.
    window->Setup(nullptr, nullptr);
    EXPECT_EQ(window->InfoText->text(), QStringLiteral("CONNECTED TO: (IP:127.0.0.1)"));
}

// Runs the new-device flow twice, first cancelled and then saved, to show that only saving leaves
// a record, a device and a saved file behind.
TEST_F(IP9100WindowTest, NewDeviceFlowSavesOneRecordAndLoadsTheDevice)
{
    ASSERT_TRUE(link().ConnectWithSession());
    {
        QPointer<IP9100Window> cancelled = new IP9100Window();
        EXPECT_EQ(cancelled->windowTitle(), QStringLiteral("IP9100: (unnamed)"));
        EXPECT_EQ(cancelled->InfoText->text(), QStringLiteral("Status: Idle..."));
        // SetupForNew stays inside the modal sheet until it closes, so the action on the sheet has
        // to be registered before the call.
        onModal<IP9100ConfigWindow>([](IP9100ConfigWindow* sheet) { sheet->CancelButton->click(); });
        cancelled->SetupForNew();
        DrainDeferredDeletes();
        // Cancelling the sheet also disposes of the window that asked for it, and no half-made
        // record may stay in the camera list.
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 0);
    }
    // Counted after the cancelled run, so the check at the end sees only the lists requested by
    // the saving one.
    const int unitListsBefore = server().CountOf("SULs");
    QPointer<IP9100Window> window = new IP9100Window();
    onModal<IP9100ConfigWindow>([](IP9100ConfigWindow* sheet) {
        // A new device's sheet shows its initial values.
        EXPECT_EQ(sheet->IPAddressField->text(), QStringLiteral("255.255.255.255"));
        EXPECT_EQ(sheet->PortField->text(), QStringLiteral("80"));
        EXPECT_EQ(sheet->StreamNameFields[3]->text(), QStringLiteral("Input 4"));
        sheet->NameField->setText(QStringLiteral("Barn"));
        sheet->IPAddressField->setText(QStringLiteral("10.0.0.7"));
        sheet->StreamNameFields[0]->setText(QStringLiteral("Stall"));
        sheet->SaveButton->click();
    });
    window->SetupForNew();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("IP9100: Barn"));
    EXPECT_EQ(window->InfoText->text(), QStringLiteral("not connected: (IP:10.0.0.7)"));
    EXPECT_EQ(window->StreamEnabledCheckbox(0)->text(), QStringLiteral("Stall"));
    EXPECT_FALSE(window->EnabledCheckbox->isChecked());
    // Both the sheet and the flow take part in saving, yet the record may be added only once.
    ASSERT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
    // Containers are numbered from 1, unlike the keys, which keysOf reads from 0.
    const CXMLRef r = Globals::CamXML->GetContainer(QStringLiteral("Camera"), 1);
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Type")), QStringLiteral("IP9100"));
    EXPECT_FALSE(r->ObjectExists(QStringLiteral("Enabled")));
    // The index holds a device under its input names as well as its own name, so "Stall" and
    // "Barn" must lead to the same object.
    const auto device = std::dynamic_pointer_cast<IP9100Socket>(Globals::CamIndexByName.Value(QStringLiteral("Stall")));
    ASSERT_TRUE(device);
    // This device did not come from loadDevice, so it is added to the fixture's list by hand.
    devices_.push_back(device);
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Barn")), device);
    EXPECT_EQ(device->Window(), window.data());
    EXPECT_FALSE(device->IsConnected());
    // Reads the preferences back from disk, which shows that the flow wrote them and did not just
    // change the record in memory.
    const CXMLRef saved = XMLModule::XMLLoad(Globals::gPreferencesFolderitem);
    ASSERT_TRUE(saved->GetContainer(QStringLiteral("Cameras"), 1));
    EXPECT_EQ(saved->GetContainer(QStringLiteral("Cameras"), 1)->GetContainerCount(QStringLiteral("Camera")), 1);
    EXPECT_TRUE(server().WaitForCommand("SULs", unitListsBefore + 2)); // the sheet's and the flow's
}

// Here the window creates the device, so the status line must be tied to it after the sheet is
// saved; the test then takes it through streaming, a loss and a second window.
TEST_F(IP9100WindowTest, ANewDeviceWindowFollowsItsConnection)
{
    // As File > New makes it: the window exists before the device it comes to show.
    FakeIP9100 fake;
    QPointer<IP9100Window> window = new QuickRetryWindow();
    onModal<IP9100ConfigWindow>([&](IP9100ConfigWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("Barn"));
        sheet->IPAddressField->setText(QStringLiteral("127.0.0.1"));
        sheet->PortField->setText(QString::number(fake.StreamPort()));
        sheet->SaveButton->click();
    });
    window->SetupForNew();
    ASSERT_TRUE(window);
    const auto device = window->Device9100();
    ASSERT_TRUE(device);
    devices_.push_back(device);
    // The sheet has a field for the stream port only. The control port must be pointed at the fake
    // before the device is enabled, or its requests would go elsewhere.
    device->Control().Port = fake.ControlPort();
    InputFrames frames(device.get());
    const QString connected = QStringLiteral("CONNECTED TO: (IP:127.0.0.1)");
    const QString notConnected = QStringLiteral("not connected: (IP:127.0.0.1)");
    EXPECT_EQ(window->InfoText->text(), notConnected);

    window->EnabledCheckbox->click();
    ASSERT_TRUE(WaitUntil([&] { return window->InfoText->text() == connected; }));
    ASSERT_TRUE(WaitUntil([&] { return fake.Requests.size() == 1; }));
    fake.SendRound(1); // the first part of a connection is never a frame
    fake.SendRound(2);
    // All four inputs must have delivered a frame, so the loss below hits a connection that is
    // really streaming.
    ASSERT_TRUE(WaitUntil([&] { return frames[0] >= 1 && frames[1] && frames[2] && frames[3]; }));
    EXPECT_EQ(window->InfoText->text(), connected);

    // Lost while streaming, then back with the next attempt.
    fake.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return window->InfoText->text() == notConnected; }));
    ASSERT_TRUE(WaitUntil([&] { return window->InfoText->text() == connected; }, AfterTimer(device->RetryPeriod)));
    EXPECT_EQ(fake.Connections, 2);

    // Closed and opened again from the device: the new window follows as well.
    window->close();
    DrainDeferredDeletes();
    device->ShowSetupWindow();
    QPointer<IP9100Window> again = device->Window();
    ASSERT_TRUE(again);
    // Checked without waiting: a window opened on a device that is already connected must read the
    // present state, since no further change is coming to tell it.
    EXPECT_EQ(again->InfoText->text(), connected);
    device->SetEnabled(false);
    EXPECT_EQ(again->InfoText->text(), notConnected);
}

// Loads a record with gaps and odd values into the sheet, edits it and saves, then checks the
// stored values, the order of the keys and the name index.
TEST_F(IP9100WindowTest, SheetLoadsAndSavesTheRecordInItsOrder)
{
    const CXMLRef r = deviceRecord(1);
    r->removeObject(QStringLiteral("Input4Name"));
    r->removeObject(QStringLiteral("Input1Name"));
    // The popup finds its row whatever the letter case, so "lARGE" selects "Large", and saving
    // writes the popup's own spelling back.
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("lARGE"));
    r->SetStringValue(QStringLiteral("DeleteAfterDays1"), QStringLiteral("30"));
    r->setEncryptedStringValue(QStringLiteral("Password"), QStringLiteral("old"));
    const auto device = loadDevice(r);
    // Another camera's entry under the name this device's third input is about to give up.
    const CamRef other = std::make_shared<IP9100Socket>();
    // "Porch" is the third input's name, but from here its index entry belongs to another object.
    // Renaming the input to "Lane" must therefore compare the entry's owner before removing it.
    Globals::CamIndexByName.SetValue(QStringLiteral("Porch"), other);

    auto* released = new IP9100ConfigWindow; // the sheet lets itself go when it closes
    IP9100ConfigWindow& sheet = *released;
    device->ShowSetupWindow();
    sheet.Setup(r, device, device->Window());
    // The two fallbacks differ in case: an absent Input1Name shows as "Input 1", an absent
    // Input4Name as "input 4".
    EXPECT_EQ(sheet.StreamNameFields[0]->text(), QStringLiteral("Input 1"));
    EXPECT_EQ(sheet.StreamNameFields[3]->text(), QStringLiteral("input 4"));
    EXPECT_EQ(sheet.TimestampPopup->currentText(), QStringLiteral("Large"));
    EXPECT_EQ(sheet.DeleteFields[1]->text(), QStringLiteral("30"));
    EXPECT_EQ(sheet.DeleteFields[0]->text(), QStringLiteral("120"));
    EXPECT_EQ(sheet.PreRollFields[2]->text(), QStringLiteral("10"));
    EXPECT_EQ(sheet.PasswordField->text(), QStringLiteral("old"));
    EXPECT_EQ(sheet.PasswordField->echoMode(), QLineEdit::Password);
    EXPECT_EQ(sheet.PortField->text(), QString::number(1));

    sheet.NameField->setText(QStringLiteral("Gatehouse"));
    // The port is stored as typed, without being checked or turned into a number, so "80a" must
    // come back unchanged.
    sheet.PortField->setText(QStringLiteral("80a"));
    sheet.PasswordField->setText(QString());
    sheet.StreamNameFields[2]->setText(QStringLiteral("Lane"));
    // Only the leading whole number counts: "12.7 days" is stored as 12. Text without a leading
    // number, such as the "x" below, becomes 0.
    sheet.DeleteFields[3]->setText(QStringLiteral("12.7 days"));
    sheet.PreRollFields[1]->setText(QStringLiteral("x"));
    sheet.PreRollCheckboxes[1]->setChecked(true);
    // Name and the input names stay, so those still present keep their old places ahead of the
    // keys written by the save.
    for (const QString& key : keysOf(r))
        if (!key.startsWith(QLatin1String("Input")) && key != QLatin1String("Name"))
            r->removeObject(key); // so the stored order shows the order of writing
    // The click saves and closes the sheet, which then deletes itself, so the reference must not
    // be used after this line.
    sheet.SaveButton->click();

    EXPECT_EQ(r->GetStringValue(QStringLiteral("Port")), QStringLiteral("80a"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Timestamp")), QStringLiteral("Large"));
    EXPECT_EQ(r->GetIntegerValue(QStringLiteral("DeleteAfterDays3")), 12);
    EXPECT_EQ(r->GetStringValue(QStringLiteral("prerollFrameCount1")), QStringLiteral("0"));
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("DoPreroll1")));
    EXPECT_TRUE(r->ObjectExists(QStringLiteral("UserID")));
    // The length is given because the marker contains a zero byte; without it the QByteArray would
    // end after "en". The marker shows that even a cleared password is stored in the encrypted
    // form.
    EXPECT_TRUE(r->RawValue(QStringLiteral("Password"))->startsWith(QByteArray("en\0", 3)));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Password")), QString());
    // The two input names that were absent come right after the password.
    const QStringList written = keysOf(r).mid(keysOf(r).indexOf(QStringLiteral("IPAddress")));
    // The deleteAfter flags come as a group of four, then the four day counts, while the preroll
    // keys alternate input by input. Both sides are joined into one string so that a failure
    // prints the two orders in readable form.
    EXPECT_EQ(written.join(QLatin1Char(' ')).toStdString(),
              QStringList({"IPAddress", "Port", "UserID", "Password", "Input1Name", "Input4Name", "Timestamp", "deleteAfter0",
                                    "deleteAfter1", "deleteAfter2", "deleteAfter3", "DeleteAfterDays0",
                                    "DeleteAfterDays1", "DeleteAfterDays2", "DeleteAfterDays3", "DoPreroll0",
                                    "prerollFrameCount0", "DoPreroll1", "prerollFrameCount1", "DoPreroll2",
                                    "prerollFrameCount2", "DoPreroll3", "prerollFrameCount3"})
                  .join(QLatin1Char(' '))
                  .toStdString());

    // The names moved with the device; another camera's entry is left alone.
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Gate")));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Gatehouse")), device);
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Lane")), device);
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Porch")), other);
    // The second input was not renamed, so its entry must survive the update of the others.
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Drive")), device);
    EXPECT_EQ(device->Window()->windowTitle(), QStringLiteral("IP9100: Gate")); // refreshed by Get Info, not here
}

// Get Info opens the sheet twice: cancelling must leave the record and the name index as they
// were, and saving must refresh the window's title.
TEST_F(IP9100WindowTest, CancelTouchesNothing)
{
    const CXMLRef r = deviceRecord(1);
    const auto device = loadDevice(r);
    device->ShowSetupWindow();
    // The whole record as text makes the comparison cover each key, its value and its place, not
    // just the two fields edited below.
    const QByteArray before = r->SaveToString();
    const QStringList names = Globals::CamIndexByName.Keys();
    onModal<IP9100ConfigWindow>([](IP9100ConfigWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("Other"));
        sheet->StreamNameFields[0]->setText(QStringLiteral("Other 1"));
        sheet->CancelButton->click();
    });
    // The menu command returns only after the sheet has closed, so the record can be compared
    // right away.
    EXPECT_TRUE(device->Window()->HandleMenuItem(QStringLiteral("FileGetInfo")));
    EXPECT_EQ(r->SaveToString(), before);
    EXPECT_EQ(Globals::CamIndexByName.Keys(), names);

    onModal<IP9100ConfigWindow>([](IP9100ConfigWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("Gate 2"));
        sheet->SaveButton->click();
    });
    EXPECT_TRUE(device->Window()->HandleMenuItem(QStringLiteral("FileGetInfo")));
    // The title is renewed by the menu command once its sheet is done, so it is correct as soon as
    // the call returns.
    EXPECT_EQ(device->Window()->windowTitle(), QStringLiteral("IP9100: Gate 2"));
}
