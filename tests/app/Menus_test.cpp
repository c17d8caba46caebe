// The menu bar: names, captions, shortcuts and visibility; the items Alt reveals; handlers by name with the
// front window first; the camera items.
#include "app/Menus.h"
#include "fixtures/TestWait.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace {

// A camera that only counts how often its device window was asked for.
class CountingCamera : public iCamInterface
{
public:
    int shown = 0;
    void SetEnabled(bool) override {}
    QImage GetImage(double) override { return {}; }
    void LoadFromXML(const CXMLRef&) override {}
    void ShowSetupWindow() override { ++shown; }
    int32_t GetStreamCount() override { return 1; }
    void ShowMonitorWindow(int32_t, bool) override {}
    QString GetStatus() override { return {}; }
    void MonitorWindowClosed(int32_t) override {}
    CXMLRef GetXML() override { return nullptr; }
    QString GetStreamName(double, int32_t& index) override { return index = 0, QString(); }
    QByteArray GetImageData(double) override { return {}; }
    void RetryTimerCallback() override {}
    bool GetStreamEnabled(double) override { return false; }
    void SetFPS(double) override {}
    bool manageAutoRecord(bool, double, const QString&) override { return true; }
    double getRecordUnitID(int32_t) override { return 0; }
    std::vector<QImage> getPreRollImages(int32_t) override { return {}; }
};

} // namespace

TEST(Menus, ItemsCaptionsAndShortcuts)
{
    struct Item
    {
        const char* name;
        const char* caption;
        const char* shortcut;
        bool visible;
    };
    const Item items[] = {
        {"About", "About Orlamere", "", true},
        {"FileMenu", "&File", "", true},
        {"FileNew", "New", "", true},
        {"NewJPEGRefresh", "Generic JPEG Refresh", "", true},
        {"GenericMJPEG", "Generic MJPEG Cam", "", true},
        {"GenericRTSP", "Generic RTSP Stream", "", true},
        {"NewIP9100a", " ip9100 (Aviosys 4 port video server)", "", true},
        {"NewHNC210", "HNC210 (Hawking Network Camera)", "", true},
        {"newIGuard", "iGuard Based", "", false},
        {"NewQuicktimeMenu", "Quicktime Device", "", false},
        {"FileClose", "Close", "Ctrl+W", true},
        {"FileGetInfo", "Get Info", "Ctrl+I", true},
        {"FileSaveToFile", "Save To File...", "", true},
        {"ShowRecordingsFolderMenu", "Show Recordings Folder", "", true},
        {"DebugMenu", "show debug window", "", false},
        {"FileTessavaneSetup", "Preferences", "", true},
        {"FileQuit", "Quit", "Ctrl+Q", true},
        {"restartBackgroundMenu", "Restart Background Now", "", false},
        {"EditMenu", "&Edit", "", true},
        {"EditUndo", "&Undo", "Ctrl+Z", true},
        {"EditCut", "Cu&t", "Ctrl+X", true},
        {"EditCopy", "&Copy", "Ctrl+C", true},
        {"EditPaste", "&Paste", "Ctrl+V", true},
        {"EditClear", "Delete Camera", "", true},
        {"CamerasMenu", "Cameras", "", true},
        {"MotionMenu", "Motion", "", true},
        {"ShowFoscamMotionMenuitem", "Configure Foscam Motion Reception", "", true},
        {"FakeSMTPMenuitem", "Configure Fake SMTP Server", "", true},
        {"WindowsMenu", "Windows", "", false},
    };
    for (const Item& it : items) {
        SCOPED_TRACE(it.name);
        QAction* a = Menus::FindItem(QString::fromLatin1(it.name).toUpper()); // names match without case
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(), QString::fromUtf8(it.caption));
        EXPECT_EQ(a->shortcut(), QKeySequence(QString::fromLatin1(it.shortcut)));
        EXPECT_EQ(a->isVisible(), it.visible);
    }
    for (const char* separator : {"UntitledSeparator", "UntitledMenu1", "UntitledMenu0"})
        EXPECT_TRUE(Menus::FindItem(QString::fromLatin1(separator))->isSeparator());
    // The bar in its order: the About item, then File, Edit, Cameras, Motion, Windows.
    QStringList order;
    for (QAction* a : Menus::TheMenuBar()->actions())
        order << a->objectName();
    EXPECT_EQ(order, (QStringList{"About", "FileMenu", "EditMenu", "CamerasMenu", "MotionMenu", "WindowsMenu"}));
    EXPECT_TRUE(CamerasMenu()->actions().isEmpty());
}

TEST(Menus, AltRevealsTheDiagnosticsItems)
{
    Menus::EnableMenuItems(false);
    EXPECT_FALSE(DebugMenu()->isVisible());
    EXPECT_FALSE(restartBackgroundMenu()->isVisible());
    EXPECT_TRUE(ShowFoscamMotionMenuitem()->isEnabled());

    // Opening a menu reads the key at that moment.
    const auto saved = Menus::OptionKeyDown;
    Menus::OptionKeyDown = [] { return true; };
    QMenu* file = Menus::TheMenuBar()->findChild<QMenu*>(QStringLiteral("FileMenu"));
    emit file->aboutToShow();
    EXPECT_TRUE(DebugMenu()->isVisible() && DebugMenu()->isEnabled());
    EXPECT_TRUE(restartBackgroundMenu()->isVisible() && restartBackgroundMenu()->isEnabled());

    Menus::OptionKeyDown = [] { return false; };
    emit file->aboutToShow();
    EXPECT_FALSE(DebugMenu()->isVisible());
    EXPECT_FALSE(restartBackgroundMenu()->isVisible());
    Menus::OptionKeyDown = saved;
}

TEST(Menus, FrontWindowHandlerFirstThenTheApplications)
{
    QStringList calls;
    Menus::InstallAppHandler(QStringLiteral("FileClose"), [&] { calls << "app"; return true; });
    // No window in front: the application's handler.
    FileClose()->trigger();
    EXPECT_EQ(calls, QStringList{"app"});

    QWidget window;
    Menus::AddMenuHandler(&window, QStringLiteral("fileclose"), [&] { calls << "window"; return true; });
    window.show();
    QApplication::setActiveWindow(&window);
    FileClose()->trigger();
    EXPECT_EQ(calls, (QStringList{"app", "window"}));

    // A window handler that declines passes the item on.
    Menus::AddMenuHandler(&window, QStringLiteral("FileClose"), [&] { calls << "declined"; return false; });
    FileClose()->trigger();
    EXPECT_EQ(calls, (QStringList{"app", "window", "declined", "app"}));
    Menus::InstallAppHandler(QStringLiteral("FileClose"), [] { return false; });
}

TEST(Menus, CameraItemsShowTheirCameraAndLeaveWhenClosed)
{
    auto cam = std::make_shared<CountingCamera>();
    auto* item = new cCamMenuitem(CamerasMenu());
    item->ParentCam = cam;
    item->setText(QStringLiteral("Porch"));
    CamerasMenu()->addAction(item);
    ASSERT_EQ(CamerasMenu()->actions().size(), 1);

    item->trigger();
    EXPECT_EQ(cam->shown, 1);
    EXPECT_TRUE(item->Event_Action());
    EXPECT_EQ(cam->shown, 2);

    EXPECT_EQ(cam.use_count(), 1); // the item does not keep its camera
    item->Close();
    EXPECT_TRUE(CamerasMenu()->actions().isEmpty());

    cCamMenuitem orphan;
    EXPECT_TRUE(orphan.Event_Action()); // no camera: nothing happens, still handled
}

namespace {

// Runs the loop until the condition holds or what a loaded machine may add to a step has passed.
bool Until(const std::function<bool()>& condition)
{
    QElapsedTimer t;
    t.start();
    while (!condition() && t.elapsed() < kLoadedMachineMarginMs)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return condition();
}

} // namespace

// Items chosen with the mouse from an open menu: the menu's popup takes the focus (and, under a window
// manager, the window behind it loses activation), yet the items act on that window.
TEST(Menus, ItemsChosenFromAnOpenMenuActOnTheWindowBehindIt)
{
    Menus::TheMenuBar();
    QStringList calls;
    QWidget window;
    for (const char* name : {"FileGetInfo", "FileClose", "EditClear"})
        Menus::AddMenuHandler(&window, QString::fromLatin1(name), [&calls, name] {
            calls << QString::fromLatin1(name);
            return true;
        });
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(Until([&] { return QGuiApplication::focusWindow() == window.windowHandle(); }));

    const std::pair<const char*, const char*> items[] = {
        {"FileMenu", "FileGetInfo"}, {"FileMenu", "FileClose"}, {"EditMenu", "EditClear"}};
    for (const auto& [menuName, itemName] : items) {
        QMenu* menu = Menus::TheMenuBar()->findChild<QMenu*>(QString::fromLatin1(menuName));
        menu->popup(window.geometry().topLeft());
        ASSERT_TRUE(Until([&] { return QApplication::activePopupWidget() == menu; }));
        emit qApp->focusWindowChanged(menu->windowHandle());
        QApplication::setActiveWindow(nullptr);
        menu->setActiveAction(Menus::FindItem(QString::fromLatin1(itemName)));
        QTest::keyClick(menu, Qt::Key_Return);
        ASSERT_TRUE(Until([&] { return calls.contains(QString::fromLatin1(itemName)); })) << itemName;
        QApplication::setActiveWindow(&window);
    }
    EXPECT_EQ(calls, (QStringList{"FileGetInfo", "FileClose", "EditClear"}));
}

// Every window carries the bar: the same menus, above contents laid out by coordinates, and its items act on
// the window whose bar was used.
TEST(Menus, EveryWindowCarriesTheMenuBar)
{
    Menus::TheMenuBar();
    QWidget window;
    window.setFixedSize(307, 326);
    auto* box = new QWidget(&window);
    box->setGeometry(20, 14, 267, 63);
    QStringList calls;
    Menus::AddMenuHandler(&window, QStringLiteral("FileGetInfo"), [&] { calls << "window"; return true; });
    window.show();
    auto* bar = window.findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    const int h = Menus::MenuBarHeight(&window);
    EXPECT_GT(h, 0);
    EXPECT_EQ(window.size(), QSize(307, 326 + h));
    EXPECT_EQ(box->geometry(), QRect(20, 14 + h, 267, 63));
    EXPECT_EQ(bar->geometry(), QRect(0, 0, 307, h));
    EXPECT_EQ(bar->actions(), Menus::TheMenuBar()->actions());

    // A second show adds nothing; dialogs and popups get no bar.
    window.hide();
    window.show();
    EXPECT_EQ(window.findChildren<QMenuBar*>().size(), 1);
    QDialog dialog;
    dialog.show();
    EXPECT_EQ(dialog.findChild<QMenuBar*>(), nullptr);

    // The window's own bar opens the shared menu.
    QApplication::setActiveWindow(&window);
    QAction* file = Menus::TheMenuBar()->findChild<QMenu*>(QStringLiteral("FileMenu"))->menuAction();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(file).center());
    ASSERT_TRUE(Until([&] { return QApplication::activePopupWidget() == file->menu(); }));
    QMenu* menu = file->menu();
    menu->setActiveAction(Menus::FindItem(QStringLiteral("FileGetInfo")));
    QTest::keyClick(menu, Qt::Key_Return);
    ASSERT_TRUE(Until([&] { return !calls.isEmpty(); }));
    EXPECT_EQ(calls, QStringList{"window"});
}

TEST(Menus, SeparatorsShowNoText)
{
    for (const char* separator : {"UntitledSeparator", "UntitledMenu1", "UntitledMenu0"})
        EXPECT_TRUE(Menus::FindItem(QString::fromLatin1(separator))->text().isEmpty()) << separator;
}

// The bar's own window is put back, at every later start, exactly where and as large as the user left it.
TEST(Menus, TheMenuBarWindowComesBackWhereItWasLeft)
{
    QTemporaryDir dir;
    const std::filesystem::path file = (dir.path() + QStringLiteral("/settings.bxml")).toStdString();
    XMLModule::XMLRoot = CXML::Create();
    delete Menus::MenuBarWindow(); // a fresh window, as at start-up
    QWidget* window = Menus::MenuBarWindow();
    window->show();
    const QPoint systemsPlace = window->pos();
    Menus::RestoreMenuBarWindowPlace(); // nothing stored yet: the system's place stays
    EXPECT_EQ(window->pos(), systemsPlace);
    window->move(140, 90);
    QApplication::processEvents();
    const QRect left = window->geometry(); // the place kept is the contents', inside any frame
    const QString kept = QStringLiteral("%1, %2").arg(left.x()).arg(left.y());
    EXPECT_TRUE(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MenuBarWindowBounds")).startsWith(kept));
    ASSERT_TRUE(XMLModule::XMLSave(file, XMLModule::XMLRoot));

    // Each next run: the window is made and shown where the system puts it, then put back, then saved.
    for (int start = 2; start <= 4; ++start) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        delete window;
        XMLModule::XMLRoot = XMLModule::XMLLoad(file);
        window = Menus::MenuBarWindow();
        window->move(10, 10); // the system's first placement is not the user's and is not kept
        window->show();
        QApplication::processEvents();
        EXPECT_TRUE(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MenuBarWindowBounds")).startsWith(kept));
        Menus::RestoreMenuBarWindowPlace();
        QApplication::processEvents();
        EXPECT_EQ(window->geometry(), left);
        EXPECT_EQ(window->pos(), QPoint(140, 90));
        ASSERT_TRUE(XMLModule::XMLSave(file, XMLModule::XMLRoot));
    }
    delete window;
    XMLModule::XMLRoot.reset();
}

// Bounds the bar's window could not be shown with (no size, no number, beyond any coordinate) leave it its
// own size on the first screen, and the settings then hold the bounds it has.
TEST(Menus, TheMenuBarWindowIsShownWhateverBoundsWereStored)
{
    XMLModule::XMLRoot = CXML::Create();
    const QRect first = QGuiApplication::screens().first()->geometry();
    for (const char* stored : {"0, 0, 0, 0", "nan, nan, nan, nan", "-2147483648, -2147483648, -2147483648, -2147483648",
                               "2147483647, 2147483647, 2147483647, 2147483647"}) {
        SCOPED_TRACE(stored);
        delete Menus::MenuBarWindow(); // a fresh window, as at start-up
        QWidget* window = Menus::MenuBarWindow();
        window->show();
        QApplication::processEvents();
        const QSize own = window->size();
        XMLModule::XMLRoot->SetStringValue(QStringLiteral("MenuBarWindowBounds"), QString::fromLatin1(stored));
        Menus::RestoreMenuBarWindowPlace();
        QApplication::processEvents();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->size(), own);
        EXPECT_EQ(window->geometry().topLeft(), first.topLeft() + QPoint(100, 100));
        const QRect g = window->geometry();
        EXPECT_EQ(XMLModule::XMLRoot->GetStringValue(QStringLiteral("MenuBarWindowBounds")),
                  QStringLiteral("%1, %2, %3, %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
    }
    delete Menus::MenuBarWindow();
    XMLModule::XMLRoot.reset();
}
