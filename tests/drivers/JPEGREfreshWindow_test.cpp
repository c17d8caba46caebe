// The JPEG-refresh device window (layout, frame-rate popup, enable box, new-camera flow) and its settings
// sheet (defaults, loading, saving, the name index, refused ports, Escape).
#include "JPEGRefreshHarness.h"
#include "WindowHarness.h"
#include "app/Menus.h"

#include "app/cProtocolPopupMenu.h"
#include "drivers/jpegrefresh/JPEGREfreshWindow.h"
#include "drivers/jpegrefresh/JPEGRefreshSetupWindow.h"
#include "recording/LimitRecordingsContainer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

class JPEGREfreshWindowTest : public JPEGRefreshTest
{
};

TEST_F(JPEGREfreshWindowTest, WindowLayoutTextsAndFrameRateRows)
{
    const CXMLRef r = refreshRecord(QStringLiteral("http://127.0.0.1:1/x"), QString());
    const auto driver = loadRefresh(r);
    driver->ShowSetupWindow();
    auto* window = qobject_cast<JPEGREfreshWindow*>(driver->MySetupWindow.data());
    ASSERT_TRUE(window);
    const int bar = Menus::MenuBarHeight(window); // the window's own menu bar sits above the contents
    EXPECT_EQ(window->size(), QSize(307, 324 + bar));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("JPEG: Unnamed"));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("status: disconnected"));
    EXPECT_EQ(window->UpdateText->text(), QStringLiteral("none"));
    EXPECT_EQ(window->StaticText1->text(), QStringLiteral("fps:"));
    EXPECT_EQ(window->StaticText2->text(), QStringLiteral("Status:"));
    EXPECT_EQ(window->StreamCanvas->geometry(), QRect(33, 124 + bar, 241, 153));
    QStringList rows;
    for (int i = 0; i < window->FPSPopup->count(); ++i)
        rows << window->FPSPopup->itemText(i);
    EXPECT_EQ(rows, (QStringList{"Max", "4", "3", "2", "1", ".5", ".25"}));

    // The stored rate selects its row; one no row carries leaves the selection. Neither sets the rate.
    const struct
    {
        std::optional<double> fps;
        const char* row;
    } cases[] = {{std::nullopt, "Max"}, {0.5, ".5"}, {0.25, ".25"}, {4, "4"}, {1.5, "4"}, {-1, "Max"}, {10, "Max"}};
    for (const auto& c : cases) {
        if (c.fps)
            r->SetDoubleValue(QStringLiteral("FPS"), *c.fps);
        else
            r->removeObject(QStringLiteral("FPS"));
        const QByteArray before = r->SaveToString();
        window->Setup(nullptr, nullptr);
        EXPECT_EQ(window->FPSPopup->currentText(), QString::fromLatin1(c.row)) << c.fps.value_or(-99);
        EXPECT_EQ(r->SaveToString(), before);
    }

    // Choosing a row sets the rate in the record; the settings file is not written.
    for (const auto& [row, fps] : {std::pair{".25", 0.25}, {"Max", -1.0}, {"3", 3.0}}) {
        window->FPSPopup->setCurrentText(QString::fromLatin1(row));
        EXPECT_EQ(r->GetDoubleValue(QStringLiteral("FPS")), fps) << row;
    }
    EXPECT_FALSE(prefsWritten());
}

TEST_F(JPEGREfreshWindowTest, NewWindowStartsWithItsInitialTextsAndACancelledSheetLeavesNothing)
{
    QPointer<JPEGREfreshWindow> window = new JPEGREfreshWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("JPEG Refresh: (Unnamed)"));
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("Disconnected"));
    expectNewCameraCancelled<JPEGRefreshSetupWindow>(window, [](JPEGRefreshSetupWindow* sheet) {
        sheet->NameField->setText(QStringLiteral("Typed but cancelled"));
        pressEscape(sheet);
    });
}

TEST_F(JPEGREfreshWindowTest, NewCameraSavedWithTheSheetsDefaults)
{
    ASSERT_TRUE(link().ConnectWithSession());
    const int unitListsBefore = server().CountOf("SULs");
    QPointer<JPEGREfreshWindow> window = new JPEGREfreshWindow();
    onModal<JPEGRefreshSetupWindow>([](JPEGRefreshSetupWindow* sheet) {
        EXPECT_EQ(sheet->GroupBox1->title(), QStringLiteral("JPEG Refresh Configuration"));
        EXPECT_EQ(sheet->PasswordField->echoMode(), QLineEdit::Password);
        sheet->SaveButton1->click();
    });
    window->SetupForNew();
    ASSERT_TRUE(window);
    expectNewCameraWindow(window, QStringLiteral("JPEG: JPEG Refresh Cam"));
    EXPECT_EQ(window->FPSPopup->currentText(), QStringLiteral("Max"));
    ASSERT_EQ(Globals::CamXML->GetContainerCount(QStringLiteral("Camera")), 1);
    const CXMLRef r = Globals::CamXML->GetContainer(QStringLiteral("Camera"), 1);
    expectStored(r,
                 {{"Type", "JPEGRefresh"}, {"Name", "JPEG Refresh Cam"}, {"URL", "http://"}, {"UserID", ""},
                  {"Password", ""}, {"Timestamp", "none"}, {"ControlAPI", "None"}, {"deleteAfter", "False"},
                  {"DeleteAfterDays", "120"}, {"DoPreroll0", "False"}, {"prerollFrameCount0", "10"},
                  {"SetupWindowVisible", "True"}},
                 {"Enabled"});
    const auto driver =
        std::dynamic_pointer_cast<JPEGRefreshSocket>(Globals::CamIndexByName.Value(QStringLiteral("JPEG Refresh Cam")));
    ASSERT_TRUE(driver);
    refreshMade_.push_back(driver);
    EXPECT_EQ(driver->MySetupWindow.data(), window.data());
    EXPECT_EQ(Globals::CamIndexByName.Count(), 1);
    EXPECT_TRUE(prefsWritten());
    EXPECT_TRUE(server().WaitForCommand("SULs", unitListsBefore + 2)); // the sheet's and the flow's
}

TEST_F(JPEGREfreshWindowTest, SheetLoadsSavesAndKeepsTheNameIndex)
{
    const CXMLRef r = refreshRecord(QStringLiteral("http://cam/snap.jpg"), QString());
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("LARGE"));
    const auto driver = loadRefresh(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Unnamed JPEGRefresh")).get(), driver.get());

    JPEGRefreshSetupWindow sheet;
    sheet.Setup(r, driver, window);
    EXPECT_EQ(sheet.NameField->text(), QStringLiteral("JPEG Refresh"));
    EXPECT_EQ(sheet.URLField->text(), QStringLiteral("http://cam/snap.jpg"));
    EXPECT_EQ(sheet.TimestampPopup->currentIndex(), 3);

    // Renaming moves the camera's entry; an empty user is stored, with the password, as empty texts.
    sheet.NameField->setText(QStringLiteral("Porch"));
    sheet.UserIDField->setText(QString());
    sheet.PasswordField->setText(QString());
    sheet.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("Porch"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Timestamp")), QStringLiteral("Large"));
    EXPECT_TRUE(r->ObjectExists(QStringLiteral("UserID")));
    EXPECT_TRUE(r->ObjectExists(QStringLiteral("Password")));
    EXPECT_FALSE(Globals::CamIndexByName.HasKey(QStringLiteral("Unnamed JPEGRefresh")));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Porch")).get(), driver.get());

    // A letter-case change only rewrites the name; a timestamp none of the four shows and saves "none".
    r->SetStringValue(QStringLiteral("Timestamp"), QStringLiteral("huge"));
    JPEGRefreshSetupWindow again;
    again.Setup(r, driver, window);
    EXPECT_EQ(again.TimestampPopup->currentIndex(), 0);
    again.NameField->setText(QStringLiteral("PORCH"));
    again.SaveValues();
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Name")), QStringLiteral("PORCH"));
    EXPECT_EQ(r->GetStringValue(QStringLiteral("Timestamp")), QStringLiteral("none"));
    EXPECT_EQ(Globals::CamIndexByName.Count(), 1);
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("porch")).get(), driver.get());

    // Get Info and Save retitles the window.
    onModal<JPEGRefreshSetupWindow>([](JPEGRefreshSetupWindow* s) {
        s->NameField->setText(QStringLiteral("Garage"));
        s->SaveButton1->click();
    });
    EXPECT_TRUE(window->HandleMenuItem(QStringLiteral("FileGetInfo")));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("JPEG: Garage"));
    EXPECT_EQ(Globals::CamIndexByName.Value(QStringLiteral("Garage")).get(), driver.get());
}

TEST_F(JPEGREfreshWindowTest, SheetRefusesAPortOutsideTheRange)
{
    const CXMLRef r = refreshRecord(QStringLiteral("http://cam/snap.jpg"));
    const auto driver = loadRefresh(r);
    driver->ShowSetupWindow();
    cDeviceWindow* window = driver->MySetupWindow;
    for (const char* url : {"http://cam:0/x", "http://cam:65536/x", "http://cam:8o/x"}) {
        expectSaveRefused<JPEGRefreshSetupWindow>(url, window, r, driver, &JPEGRefreshSetupWindow::SaveButton1_Action,
                                                  [&](JPEGRefreshSetupWindow& sheet) {
                                                      sheet.URLField->setText(QString::fromLatin1(url));
                                                  });
    }
    JPEGRefreshSetupWindow sheet;
    sheet.Setup(r, driver, window);
    for (const char* url : {"http://cam:1/x", "http://cam:65535/x", "http://"}) {
        sheet.URLField->setText(QString::fromLatin1(url));
        EXPECT_TRUE(sheet.ValidationMessage().isEmpty()) << url;
    }
}

TEST_F(JPEGREfreshWindowTest, AWindowOpenedWhileTheCameraAnswersAnErrorDoesNotSayConnected)
{
    FakeHttpCamera camera;
    ASSERT_TRUE(camera.Listen());
    camera.Status = 404;
    camera.DelayMs = 1000; // each request waits on its open connection this long
    const auto driver = loadRefresh(refreshRecord(urlOf(camera)));
    driver->SetEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return driver->GetStatus() == QLatin1String("HTTP error 404"); }));
    const int asked = camera.Requests.size();
    ASSERT_TRUE(WaitUntil([&] { return camera.Requests.size() > asked; }));
    RunEventsFor(100); // the client has told the request is out
    driver->ShowSetupWindow();
    auto* window = qobject_cast<JPEGREfreshWindow*>(driver->MySetupWindow.data());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->StatusText->text(), QStringLiteral("status: disconnected"));
}

// Get Info and Save while the camera answers an error, or pages that hold no picture: the window's
// "status: disconnected" gives way to the camera's state again at the next answer, as it does for a camera
// that gets back.
TEST_F(JPEGREfreshWindowTest, AfterGetInfoAndSaveTheWindowShowsTheErrorTheCameraIsStillIn)
{
    const struct
    {
        int status;
        QByteArray body;
        QString shown;
    } cases[] = {
        {404, "no picture here", QStringLiteral("HTTP error 404")},
        {200, "<html><body>Camera home</body></html>", QStringLiteral("Camera sends no picture.")},
    };
    for (const auto& c : cases) {
        FakeHttpCamera camera;
        ASSERT_TRUE(camera.Listen());
        camera.Status = c.status;
        camera.Body = c.body;
        const auto driver = loadRefresh(refreshRecord(urlOf(camera)));
        driver->ShowSetupWindow();
        auto* window = qobject_cast<JPEGREfreshWindow*>(driver->MySetupWindow.data());
        ASSERT_TRUE(window);
        driver->SetEnabled(true);
        ASSERT_TRUE(WaitUntil([&] { return window->StatusText->text() == c.shown; }))
            << c.status << ": " << window->StatusText->text().toStdString();

        onModal<JPEGRefreshSetupWindow>([](JPEGRefreshSetupWindow* s) { s->SaveButton1->click(); });
        EXPECT_TRUE(window->HandleMenuItem(QStringLiteral("FileGetInfo")));
        EXPECT_EQ(window->StatusText->text(), QStringLiteral("status: disconnected")) << c.status;
        EXPECT_TRUE(WaitUntil([&] { return window->StatusText->text() == c.shown; },
                              AfterTimer(JPEGRefreshSocket::kErrorAnswerPauseMs)))
            << c.status << ": " << window->StatusText->text().toStdString();
        EXPECT_EQ(driver->GetStatus(), c.shown) << c.status;
        driver->Delete();
    }
}
