// The RTSP device window (frame-rate popup, the switch that tells the server nothing, the new-camera flow)
// and the RTSP settings sheet (defaults, credentials, control codes, the URL's hidden user information, what
// it refuses as a path, a new path taken up at once).
#include "RTSPHarness.h"
#include "WindowHarness.h"
#include "app/Menus.h"

#include "app/cProtocolPopupMenu.h"
#include "drivers/rtsp/RTSPSetupWindow.h"
#include "drivers/rtsp/RTSPWindow.h"
#include "recording/LimitRecordingsContainer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstring>

class RTSPWindowTest : public RTSPTest
{
};

TEST_F(RTSPWindowTest, WindowShowsTheCameraAndItsRateAndSwitchesItQuietly)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"), QString());
    const auto camera = loadRTSP(r, true);
    camera->ShowSetupWindow();
    QPointer<RTSPWindow> window = qobject_cast<RTSPWindow*>(camera->MySetupWindow.data());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("RTSP: Unnamed"));
    EXPECT_EQ(window->size(), QSize(307, 326 + Menus::MenuBarHeight(window))); // the bar sits above the contents
    EXPECT_EQ(window->StreamCanvas->size(), QSize(247, 180));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("status: connected")); // no socket to ask
    EXPECT_EQ(window->UpdateText->text(), QStringLiteral("Idle..."));
    EXPECT_EQ(window->StaticText11->text(), QStringLiteral("fps:"));
    QStringList rows;
    for (int i = 0; i < window->FPSPopup->count(); ++i)
        rows << window->FPSPopup->itemText(i);
    EXPECT_EQ(rows, (QStringList{"5", "4", "3", "2", "1", ".5", ".25"}));
    // No rate stored means one frame a second, and the popup says so.
    EXPECT_EQ(window->FPSPopup->currentText(), QStringLiteral("1"));
    EXPECT_FALSE(r->ObjectExists(QStringLiteral("FPS")));

    // The stored rate selects its row; a rate without a row leaves the popup as it was.
    const struct
    {
        double fps;
        const char* row;
    } cases[] = {{.5, ".5"}, {.25, ".25"}, {2, "2"}, {2.5, "2"}, {10, "2"}, {-1, "1"}, {0, "1"}, {5, "5"}};
    for (const auto& c : cases) {
        r->SetDoubleValue(QStringLiteral("FPS"), c.fps);
        window->Setup(nullptr, nullptr);
        EXPECT_EQ(window->FPSPopup->currentText(), QString::fromLatin1(c.row)) << c.fps;
        EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), c.fps); // filling the popup stores nothing
    }
    window->FPSPopup->setCurrentText(QStringLiteral(".25"));
    EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), 0.25);

    // The switch runs the camera and sends the server nothing.
    const int on = server().CountOf("UCon");
    window->EnabledCheckbox->setChecked(true);
    EXPECT_TRUE(r->GetBooleanValue(QStringLiteral("Enabled")));
    ASSERT_EQ(movies.size(), 1u);
    EXPECT_EQ(camera->FPSTimer->Period(), 4000);
    window->EnabledCheckbox->setChecked(false);
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("Disconnected"));
    RunEventsFor(300);
    EXPECT_EQ(server().CountOf("UCon"), on);
    EXPECT_EQ(server().CountOf("UCof"), 0);

    window->close();
    DrainDeferredDeletes();
    EXPECT_FALSE(camera->MySetupWindow);
    EXPECT_FALSE(r->GetBooleanValue(QStringLiteral("SetupWindowVisible")));
}

TEST_F(RTSPWindowTest, NewCameraSavedIsBoundAndNotStartedAndCancelledLeavesNothing)
{
    ASSERT_TRUE(link().ConnectWithSession());
    expectNewCameraCancelled<RTSPSetupWindow>(new RTSPWindow(),
                                              [](RTSPSetupWindow* sheet) { sheet->CancelButton->click(); });

    const int unitLists = server().CountOf("SULs");
    QPointer<RTSPWindow> window = new RTSPWindow();
    onModal<RTSPSetupWindow>([](RTSPSetupWindow* sheet) {
        // A new sheet shows its initial values, not the record's.
        EXPECT_TRUE(sheet->NameField->text().isEmpty());
        EXPECT_EQ(sheet->PathField->text(), QStringLiteral("rtsp://"));
        EXPECT_EQ(sheet->ProtocolPopup->currentText(), QStringLiteral("None"));
        EXPECT_EQ(sheet->TimestampPopup->currentText(), QStringLiteral("None"));
        sheet->NameField->setText(QStringLiteral("Yard"));
        sheet->SaveButton->click();
    });
    window->SetupForNew();
    ASSERT_TRUE(window);
    // Loaded switched off, the camera says so itself.
    expectNewCameraWindow(window, QStringLiteral("RTSP: Yard"), QStringLiteral("Disconnected"));
    ASSERT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
    const CXMLRef r = Globals::CamXML->GetContainer(QStringLiteral("Camera"), 1);
    expectStored(r,
                 {{"Type", "RTSP"}, {"Path", "rtsp://"}, {"Timestamp", "none"}, {"ControlAPI", "None"},
                  {"prerollFrameCount0", "10"}},
                 {"UserID", "Password"});
    const auto camera = std::dynamic_pointer_cast<RTSPSocket>(Globals::CamIndexByName.Value(QStringLiteral("Yard")));
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->MySetupWindow.data(), window.data());
    EXPECT_FALSE(camera->MyMovie); // not started
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<RTSPWindow*>(w) && w->isVisible())
            ++windows;
    EXPECT_EQ(windows, 1);
    EXPECT_TRUE(server().WaitForCommand("SULs", unitLists + 2)); // the sheet's and the flow's
    camera->Delete();
}

TEST_F(RTSPWindowTest, SheetLoadsAndSavesTheRecordAndNeverShowsTheURLsCredentials)
{
    const CXMLRef r = rtspRecord(QString(), QString());
    r->removeObject(QStringLiteral("Path"));
    r->SetStringValue(QStringLiteral("ControlAPI"), QStringLiteral("foscamh264"));
    RTSPSetupWindow sheet;
    EXPECT_EQ(sheet.size(), QSize(504, 357));
    EXPECT_EQ(sheet.GroupBox1->title(), QStringLiteral("RTSP Steam Configuration"));
    EXPECT_EQ(sheet.PasswordField->echoMode(), QLineEdit::Password);
    sheet.Setup(r, nullptr, nullptr);
    EXPECT_EQ(sheet.NameField->text(), QStringLiteral("RTSP Stream"));
    EXPECT_EQ(sheet.PathField->text(), QStringLiteral("rtsp://"));
    EXPECT_EQ(sheet.ProtocolPopup->currentText(), QStringLiteral("Foscam H264"));
    sheet.UserIDField->setText(QStringLiteral("bob"));
    sheet.SaveButton->click();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("RTSP Stream"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Path")), QStringLiteral("rtsp://"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("ControlAPI")), QStringLiteral("FoscamH264"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("UserID")), QStringLiteral("bob"));
    EXPECT_TRUE(r->ObjectExists(QStringLiteral("Password")));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Password")), QString());

    // Credentials go in only with a user ID; an edit that clears it removes both.
    {
        RTSPSetupWindow again;
        again.Setup(r, nullptr, nullptr);
        again.UserIDField->clear();
        again.PasswordField->setText(QStringLiteral("typed"));
        again.SaveButton->click();
        EXPECT_FALSE(r->ObjectExists(QStringLiteral("UserID")));
        EXPECT_FALSE(r->ObjectExists(QStringLiteral("Password")));
    }

    // The URL's user information is never shown; it goes back only to the host and port it was stored
    // for, typed user information replaces it, and the user can have it forgotten.
    const struct
    {
        const char* typed;
        bool forget;
        const char* saved;
    } edits[] = {
        {"rtsp://10.0.0.5:554/live2", false, "rtsp://admin:Zq7@10.0.0.5:554/live2"},
        {"rtsp://10.0.0.5:554/live", false, "rtsp://admin:Zq7@10.0.0.5:554/live"},
        {"rtsp://192.168.7.9/other", false, "rtsp://192.168.7.9/other"},
        {"rtsp://10.0.0.5:8554/live", false, "rtsp://10.0.0.5:8554/live"},
        {"rtsp://10.0.0.5.evil.example:554/live", false, "rtsp://10.0.0.5.evil.example:554/live"},
        {"rtsp://eve:x@10.0.0.6/live", false, "rtsp://eve:x@10.0.0.6/live"},
        {"rtsp://10.0.0.5:554/live", true, "rtsp://10.0.0.5:554/live"},
    };
    for (const auto& edit : edits) {
        r->SetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://admin:Zq7@10.0.0.5:554/live"));
        RTSPSetupWindow shown;
        shown.Setup(r, nullptr, nullptr);
        EXPECT_EQ(shown.PathField->text(), QStringLiteral("rtsp://10.0.0.5:554/live"));
        EXPECT_FALSE(shown.ForgetCredentialsButton->isHidden());
        shown.PathField->setText(QString::fromLatin1(edit.typed));
        if (edit.forget) {
            shown.ForgetCredentialsButton->click();
            EXPECT_TRUE(shown.ForgetCredentialsButton->isHidden());
        }
        shown.SaveButton->click();
        EXPECT_EQ(r->GetStringValue(QStringLiteral("Path")), QString::fromLatin1(edit.saved)) << edit.typed;
    }

    // User information runs to the last "@" a host follows, as the client takes it, unless what comes before
    // it names a host and path rather than a user; a password with "/", "?", "#" or "@" is never shown. Saved
    // untouched, every path stays as it was.
    const struct
    {
        const char* stored;
        const char* shown;
    } paths[] = {
        {"rtsp://10.0.0.5/live@main", "rtsp://10.0.0.5/live@main"},
        {"rtsp://cam/x?u=a@b", "rtsp://cam/x?u=a@b"},
        {"rtsp://a:p@ss@cam:554/x", "rtsp://cam:554/x"},
        {"rtsp://a:p/s?s#w@rd@cam:554/x", "rtsp://cam:554/x"},
        {"rtsp://a:p@s#s@cam/x", "rtsp://cam/x"},
        // After user information, an "@" in the path reads as more of it: more hidden rather than less.
        {"rtsp://a:p@ss@cam:554/x@y", "rtsp://y"},
    };
    for (const auto& path : paths) {
        r->SetStringValue(QStringLiteral("Path"), QString::fromLatin1(path.stored));
        RTSPSetupWindow plain;
        plain.Setup(r, nullptr, nullptr);
        EXPECT_EQ(plain.PathField->text(), QString::fromLatin1(path.shown)) << path.stored;
        EXPECT_EQ(plain.ForgetCredentialsButton->isHidden(), strcmp(path.stored, path.shown) == 0) << path.stored;
        plain.SaveButton->click();
        EXPECT_EQ(r->GetStringValue(QStringLiteral("Path")), QString::fromLatin1(path.stored));
    }
}

TEST_F(RTSPWindowTest, SheetKeepsCodesWithoutARowAndTheRegistryInStep)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"), QStringLiteral("Porch"));
    const auto camera = loadRTSP(r, true);
    for (const char* code : {"ZoneMinder", "SomethingNew"}) {
        r->SetStringValue(QStringLiteral("ControlAPI"), QString::fromLatin1(code));
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, nullptr);
        sheet.SaveButton->click();
        EXPECT_EQ(r->GetStringValue(QStringLiteral("ControlAPI")), QString::fromLatin1(code));
    }
    {
        // A row the user picks replaces it.
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, nullptr);
        sheet.ProtocolPopup->setCurrentIndex(3);
        emit sheet.ProtocolPopup->activated(3);
        sheet.SaveButton->click();
        EXPECT_EQ(r->GetStringValue(QStringLiteral("ControlAPI")), QStringLiteral("Airsight"));
    }

    // A rename moves the registry entry; a change of letter case only is stored as typed.
    {
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, nullptr);
        sheet.NameField->setText(QStringLiteral("Front Door"));
        sheet.SaveButton->click();
    }
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Front Door")), camera);
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Porch")));
    {
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, nullptr);
        sheet.NameField->setText(QStringLiteral("FRONT DOOR"));
        sheet.CancelButton->click();
        EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("Front Door")); // Cancel writes nothing
    }
    {
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, nullptr);
        sheet.NameField->setText(QStringLiteral("FRONT DOOR"));
        sheet.SaveButton->click();
    }
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("FRONT DOOR"));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("front door")), camera);
}

TEST_F(RTSPWindowTest, SheetRefusesAPathThatIsNoRTSPURL)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
    const auto camera = loadRTSP(r, true);
    camera->ShowSetupWindow();
    cDeviceWindow* window = camera->MySetupWindow;
    const struct
    {
        const char* path;
        bool accepted;
    } paths[] = {
        {"file:/etc/passwd", false},
        {"/etc/passwd", false},
        {"concat:/etc/hosts|/etc/passwd", false},
        {"http://cam/stream", false},
        {"tcp://cam:554", false},
        {"rtp://cam:5004", false},
        {" rtsp://cam/live", false},
        {"", false},
        {"rtsp://cam:554/live", true},
        {"rtsps://cam:322/live", true},
        {"RTSP://cam/live", true},
        {"rtsp://", true}, // a new sheet's text: saved as it is
    };
    for (const auto& p : paths) {
        const QString path = QString::fromLatin1(p.path);
        if (!p.accepted) {
            expectSaveRefused<RTSPSetupWindow>(p.path, window, r, camera, &RTSPSetupWindow::SaveButton_Action,
                                               [&](RTSPSetupWindow& sheet) { sheet.PathField->setText(path); });
            continue;
        }
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, window);
        sheet.PathField->setText(path);
        EXPECT_TRUE(sheet.ValidationMessage().isEmpty()) << p.path;
    }
}

TEST_F(RTSPWindowTest, SavingANewPathSwitchesTheCameraToItAtOnce)
{
    const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/first"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto camera = loadRTSP(r, true);
    ASSERT_EQ(movies.size(), 1u);
    movies[0]->state = cRTSPMovie::kLoadStateComplete;
    movies[0]->frame = true;
    camera->GotImage();
    ASSERT_EQ(camera->GetStatus(), QStringLiteral("Streaming"));
    const auto save = [&](const char* path) {
        RTSPSetupWindow sheet;
        sheet.Setup(r, camera, nullptr);
        sheet.PathField->setText(QString::fromLatin1(path));
        sheet.SaveButton->click();
    };

    // The same path saved again: the stream goes on.
    save("rtsp://127.0.0.1:9/first");
    EXPECT_EQ(movies.size(), 1u);
    EXPECT_EQ(movies[0]->stops, 0);

    // A new path: the old movie stops, the new one opens now and the status follows it.
    save("rtsp://127.0.0.1:9/second");
    ASSERT_EQ(movies.size(), 2u);
    EXPECT_EQ(movies[1]->url, QStringLiteral("rtsp://127.0.0.1:9/second"));
    EXPECT_EQ(movies[0]->stops, 1);
    EXPECT_EQ(movies[1]->autoplays, 1);
    EXPECT_EQ(camera->MyMovie, movies[1]);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Connecting"));
    EXPECT_EQ(camera->FPSTimer->Mode(), int(cTimer::ModeMultiple));
    camera->GotImage();
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("quicktime loading..."));

    // Switched off, the camera opens nothing until it is switched on, and then the newest path.
    camera->SetEnabled(false);
    save("rtsp://127.0.0.1:9/third");
    EXPECT_EQ(movies.size(), 2u);
    EXPECT_EQ(camera->GetStatus(), QStringLiteral("Disconnected"));
    camera->SetEnabled(true);
    ASSERT_EQ(movies.size(), 3u);
    EXPECT_EQ(movies[2]->url, QStringLiteral("rtsp://127.0.0.1:9/third"));
}

// At a restart a camera's window comes back with it. A camera switched off has no connection to report, yet its
// window and the server hear that it is switched off, where a bound window alone would read "status:
// connected"; a camera switched on shows its opening.
TEST_F(RTSPWindowTest, ACameraSwitchedOffSaysSoAfterARestart)
{
    const struct
    {
        const char* name;
        std::optional<bool> enabled; // as the record was saved
        const char* status;
    } rows[] = {
        {"switched off", false, "Disconnected"},
        {"never switched on", std::nullopt, "Disconnected"},
        {"switched on", true, "Connecting"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
        if (row.enabled)
            r->SetBooleanValue(QStringLiteral("Enabled"), *row.enabled);
        r->SetBooleanValue(QStringLiteral("SetupWindowVisible"), true);
        const auto camera = loadRTSP(r, true);
        QPointer<RTSPWindow> window = qobject_cast<RTSPWindow*>(camera->MySetupWindow.data());
        ASSERT_TRUE(window);
        EXPECT_EQ(window->StatusText->text(), QString::fromLatin1(row.status));
        EXPECT_EQ(camera->GetStatus(), QString::fromLatin1(row.status));
        EXPECT_EQ(window->EnabledCheckbox->isChecked(), row.enabled.value_or(false));
        camera->Delete();
    }
}
