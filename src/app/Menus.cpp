/*
 * Builds one set of menu actions and shows it in every ordinary window, then routes each chosen
 * item by its object name. A chosen action normally reaches Dispatch, which asks the front
 * window's handler table first and the application's table second. The front window comes from
 * Qt's active window or, while the bar's own window or a popup is active, from the last one
 * recorded in gFrontWindow by focus changes and by events on a window's bar. TheMenuBar must run
 * before windows are shown, because it installs the event filter that gives each of them its bar.
 */
#include "app/Menus.h"

#include "app/App.h"
#include "app/Preferences.h"
#include "recording/cCaptureFolderPathControl.h"
#include "settings/XMLModule.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHash>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMoveEvent>
#include <QPointer>
#include <QWindow>

namespace {

// A window's own handlers, kept as a child object of the window.
class cWindowMenuHandlers : public QObject
{
public:
    using QObject::QObject;
    // Keyed by the lower-cased item name that Key() makes, so every insert and lookup has to go
    // through Key().
    QHash<QString, Menus::Handler> handlers;
};

// Searches the direct children with dynamic_cast, since the handler class has no Q_OBJECT for
// qobject_cast to work with. The window must not be null; the result is null until AddMenuHandler
// has bound something to it.
cWindowMenuHandlers* OwnHandlers(QWidget* window)
{
    for (QObject* child : window->children())
        if (auto* own = dynamic_cast<cWindowMenuHandlers*>(child))
            return own;
    return nullptr;
}

QHash<QString, Menus::Handler>& AppHandlers()
{
    // Built on first use, so a handler can be installed before the menu bar exists.
    static QHash<QString, Menus::Handler> handlers;
    return handlers;
}

QString Key(const QString& name)
{
    return name.toLower();
}

// The Quit item's path: shut-down runs once the loop has ended.
void Quit()
{
    // Without an App object there is no shut-down of its own to run, so only the event loop is
    // ended.
    if (App* app = TheApp())
        app->Quit();
    else
        QCoreApplication::quit();
}

// The window that carries the bar; closing it is quitting.
class cMenuBarWindow : public QMainWindow
{
public:
    cMenuBarWindow()
    {
        setWindowTitle(QStringLiteral("Orlamere"));
        // QMainWindow takes ownership of the bar here, which decides the order of deletion in
        // Release.
        setMenuBar(Menus::TheMenuBar());
        resize(menuBar()->sizeHint().width(), menuBar()->sizeHint().height());
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // The close itself is refused, so the window stays until quitting takes it down.
        event->ignore();
        Quit();
    }
    // Where the user puts the window is kept with the settings, so it comes back there.
    void moveEvent(QMoveEvent* event) override
    {
        QMainWindow::moveEvent(event);
        // Moves of a hidden window, or moves before the settings tree exists, are not stored.
        if (placeRestored && isVisible() && XMLModule::XMLRoot)
            XMLModule::XMLRoot->SetWindowBounds(QString::fromLatin1(kBoundsKey), this);
    }

public:
    static constexpr const char* kBoundsKey = "MenuBarWindowBounds";
    // Moves before the stored place is put back (the first placement) are not the user's.
    bool placeRestored = false;
};

// Guarded pointers turn null when their object is deleted, so a window that has gone is never used
// as the front one.
QPointer<MenuBar1> gMenuBar;
QPointer<cMenuBarWindow> gMenuBarWindow;
// The last window in front other than the bar's own.
QPointer<QWidget> gFrontWindow;

// A window menu items may act on: not the bar's own, and never a popup (an open menu takes the focus).
bool CanBeFront(const QWidget* w)
{
    if (!w || w == gMenuBarWindow)
        return false;
    const Qt::WindowType type = w->windowType();
    return type != Qt::Popup && type != Qt::ToolTip && type != Qt::SplashScreen;
}

// Clicking a menu in the bar's own window makes that window active, which CanBeFront rejects; the
// last tracked window then stands in, provided it is still visible. Null means that only
// application handlers apply.
QWidget* FrontWindow()
{
    QWidget* active = QApplication::activeWindow();
    if (CanBeFront(active))
        return active;
    return gFrontWindow && gFrontWindow->isVisible() ? gFrontWindow.data() : nullptr;
}

void TrackFrontWindow(QWindow* window)
{
    // Focus leaving the program arrives as null and keeps the last window on record.
    if (!window)
        return;
    // Qt reports the native QWindow, so the widget is found by comparing window handles.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowHandle() == window && CanBeFront(w))
            gFrontWindow = w;
}

constexpr const char* kWindowBarName = "WindowMenuBar";

// Keeps a window's own bar as wide as the window, and makes the window the one its bar's items act on.
class cWindowBarKeeper : public QObject
{
public:
    // The keeper is a child of the bar and dies with it, so the plain bar_ pointer cannot outlive
    // its target; the window is held by a guarded pointer.
    cWindowBarKeeper(QWidget* window, QMenuBar* bar) : QObject(bar), window_(window), bar_(bar)
    {
        window->installEventFilter(this);
        bar->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A window with a layout is left out because its layout sets the bar's width itself.
        if (watched == window_ && event->type() == QEvent::Resize && !window_->layout())
            bar_->resize(window_->width(), bar_->height());
        else if (watched == bar_ && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::Shortcut ||
                                     event->type() == QEvent::FocusIn))
            gFrontWindow = window_.data();
        // Returning false lets the event go on to its receiver; the keeper only observes.
        return false;
    }

private:
    QPointer<QWidget> window_;
    QMenuBar* bar_;
};

// Gives every window of the program the menu bar as it is first shown.
class cMenuBarAttacher : public QObject
{
public:
    using QObject::QObject;

protected:
    // Installed on the application, this sees the events of every object, hence the cheap type
    // test first. A window shown again is harmless, since AttachMenuBar returns when the bar is
    // already there.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            if (auto* w = static_cast<QWidget*>(watched); w->isWindow())
                Menus::AttachMenuBar(w);
        return false;
    }
};

// The Edit items have no handler of the program's own: the focused text field does the work.
void EditDefault(const char* slot)
{
    // The slot is looked up by name at run time, so a focused widget without such a slot is left
    // unchanged.
    if (QWidget* focus = QApplication::focusWidget())
        QMetaObject::invokeMethod(focus, slot);
}

} // namespace

MenuBar1::MenuBar1()
{
    // Keeps the bar inside its window instead of handing it to the desktop's global menu.
    setNativeMenuBar(false);
    // An item goes to its handlers by name unless it is given its own action.
    auto item = [](QWidget* menu, const char* name, const QString& caption, const char* shortcut = nullptr,
                   bool visible = true, std::function<void()> action = {}) {
        QAction* a = menu->addAction(caption);
        a->setObjectName(QString::fromLatin1(name));
        a->setVisible(visible);
        if (shortcut) {
            a->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
            a->setShortcutContext(Qt::ApplicationShortcut);
        }
        // The name is copied into the lambda because the action runs long after this constructor
        // has returned. Dispatch's result is dropped here; items that need a fallback pass their
        // own action.
        const QString itemName = a->objectName();
        if (!action)
            action = [itemName] { Menus::Dispatch(itemName); };
        QObject::connect(a, &QAction::triggered, a, action);
        return a;
    };
    auto menu = [](QWidget* parent, const char* name, const QString& caption) {
        // QMenuBar and QMenu each have their own addMenu, so the parent's class decides the cast.
        QMenu* m = parent->inherits("QMenuBar") ? static_cast<QMenuBar*>(parent)->addMenu(caption)
                                                 : static_cast<QMenu*>(parent)->addMenu(caption);
        // Menu and menu action carry the same name: CamerasMenu() looks for the QMenu, while
        // FindItem looks only at actions.
        m->setObjectName(QString::fromLatin1(name));
        m->menuAction()->setObjectName(QString::fromLatin1(name));
        // Alt is read each time a menu is about to open, so the diagnostics items are right before
        // they are seen.
        QObject::connect(m, &QMenu::aboutToShow, m, [] { Menus::EnableMenuItems(Menus::OptionKeyDown()); });
        return m;
    };

    QAction* about = item(this, "About", QStringLiteral("About Orlamere"));
    about->setMenuRole(QAction::AboutRole);

    QMenu* file = menu(this, "FileMenu", QStringLiteral("&File"));
    QMenu* fileNew = menu(file, "FileNew", QStringLiteral("New"));
    item(fileNew, "NewJPEGRefresh", QStringLiteral("Generic JPEG Refresh"));
    item(fileNew, "GenericMJPEG", QStringLiteral("Generic MJPEG Cam"));
    item(fileNew, "GenericRTSP", QStringLiteral("Generic RTSP Stream"));
    item(fileNew, "NewIP9100a", QStringLiteral(" ip9100 (Aviosys 4 port video server)"));
    item(fileNew, "NewHNC210", QStringLiteral("HNC210 (Hawking Network Camera)"));
    item(fileNew, "newIGuard", QStringLiteral("iGuard Based"), nullptr, false);
    item(fileNew, "NewQuicktimeMenu", QStringLiteral("Quicktime Device"), nullptr, false);
    item(file, "FileClose", QStringLiteral("Close"), "Ctrl+W");
    item(file, "FileGetInfo", QStringLiteral("Get Info"), "Ctrl+I");
    item(file, "FileSaveToFile", QStringLiteral("Save To File..."));
    // A window in front may reveal its stream's folder; otherwise the recordings root is opened.
    item(file, "ShowRecordingsFolderMenu", QStringLiteral("Show Recordings Folder"), nullptr, true, [] {
        if (!Menus::Dispatch(QStringLiteral("ShowRecordingsFolderMenu")) && !Globals::AutoCaptureRootFolder.empty())
            cCaptureFolderPathControl::OpenFolder(Globals::AutoCaptureRootFolder);
    });
    item(file, "DebugMenu", QStringLiteral("show debug window"), nullptr, false);
    item(file, "UntitledSeparator", QString())->setSeparator(true);
    item(file, "FileTessavaneSetup", QStringLiteral("Preferences"))->setMenuRole(QAction::PreferencesRole);
    item(file, "UntitledMenu1", QString())->setSeparator(true);
    item(file, "FileQuit", QStringLiteral("Quit"), "Ctrl+Q", true, [] { Quit(); })->setMenuRole(QAction::QuitRole);
    item(file, "restartBackgroundMenu", QStringLiteral("Restart Background Now"), nullptr, false);

    QMenu* edit = menu(this, "EditMenu", QStringLiteral("&Edit"));
    const std::pair<const char*, const char*> editItems[] = {{"EditUndo", "undo"},
                                                             {"EditCut", "cut"},
                                                             {"EditCopy", "copy"},
                                                             {"EditPaste", "paste"}};
    auto editItem = [&](int i, const QString& caption, const char* shortcut) {
        const QString name = QString::fromLatin1(editItems[i].first);
        const char* slot = editItems[i].second;
        // Name and slot are captured by value, as editItems is gone once the constructor ends; the
        // slot pointer itself refers to a string literal and stays valid. With "EditCopy", for
        // example, a handler that returns true ends the matter, otherwise "copy" is invoked on the
        // focused widget.
        item(edit, editItems[i].first, caption, shortcut, true, [name, slot] {
            if (!Menus::Dispatch(name))
                EditDefault(slot);
        });
    };
    editItem(0, QStringLiteral("&Undo"), "Ctrl+Z");
    item(edit, "UntitledMenu0", QString())->setSeparator(true);
    editItem(1, QStringLiteral("Cu&t"), "Ctrl+X");
    editItem(2, QStringLiteral("&Copy"), "Ctrl+C");
    editItem(3, QStringLiteral("&Paste"), "Ctrl+V");
    item(edit, "EditClear", QStringLiteral("Delete Camera"));

    // Starts empty; EnableMenuItems later expects cCamMenuitem entries among its actions.
    menu(this, "CamerasMenu", QStringLiteral("Cameras"));

    QMenu* motion = menu(this, "MotionMenu", QStringLiteral("Motion"));
    item(motion, "ShowFoscamMotionMenuitem", QStringLiteral("Configure Foscam Motion Reception"));
    item(motion, "FakeSMTPMenuitem", QStringLiteral("Configure Fake SMTP Server"));

    menu(this, "WindowsMenu", QStringLiteral("Windows"))->menuAction()->setVisible(false);
}

cCamMenuitem::cCamMenuitem(QObject* parent) : QAction(parent)
{
    connect(this, &QAction::triggered, this, [this] { Event_Action(); });
}

void cCamMenuitem::Event_EnableMenu()
{
    setEnabled(true);
}

bool cCamMenuitem::Event_Action()
{
    // The lock keeps the camera alive for the length of the call; once the camera is gone,
    // choosing the item does nothing.
    if (const CamRef cam = ParentCam.lock())
        cam->ShowSetupWindow();
    return true;
}

void cCamMenuitem::Close()
{
    // associatedObjects returns a list by value, so removing the action while looping does not
    // disturb the loop.
    for (QObject* o : associatedObjects())
        if (auto* w = qobject_cast<QWidget*>(o))
            w->removeAction(this);
    ParentCam.reset();
    // Deletion waits for the event loop, so Close may be called while the item's own triggered
    // signal is still being delivered. With the reference already reset, a late trigger finds no
    // camera.
    deleteLater();
}

namespace Menus {

std::function<bool()> OptionKeyDown = [] {
    // Asks for the keys' present state rather than the state at the last input event.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
};

MenuBar1* TheMenuBar()
{
    if (!gMenuBar) {
        gMenuBar = new MenuBar1;
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, gMenuBar, &TrackFrontWindow);
        // The filter object is a child of the bar, so deleting the bar also ends the attaching of
        // bars to new windows.
        qApp->installEventFilter(new cMenuBarAttacher(gMenuBar));
    }
    return gMenuBar;
}

void AttachMenuBar(QWidget* window)
{
    // The search for an existing bar makes repeated calls do nothing; without it each call would
    // add a bar and grow the window again. Main windows are skipped because they manage a menu bar
    // themselves.
    if (!window || window == gMenuBarWindow || window->windowType() != Qt::Window ||
        window->findChild<QMenuBar*>(QString::fromLatin1(kWindowBarName), Qt::FindDirectChildrenOnly) ||
        qobject_cast<QMainWindow*>(window))
        return;
    auto* bar = new QMenuBar(window);
    bar->setObjectName(QString::fromLatin1(kWindowBarName));
    bar->setNativeMenuBar(false);
    // The same menus and items as the one bar: one set of actions, shown in every window.
    bar->addActions(TheMenuBar()->actions());
    new cWindowBarKeeper(window, bar);
    // The bar goes above the contents, and the window, with its smallest size, grows by its height: the
    // contents keep the room they were given.
    const int height = bar->sizeHint().height();
    // Taken before any change, so the growth is counted from the original size. With a 24-pixel
    // bar, a 300 by 300 window of minimum height 64 becomes 300 by 324 with minimum height 88.
    const QSize content = window->size();
    // Equal limits mark a window of fixed size, which resize() could not enlarge; both limits must
    // move together.
    const bool fixed = window->minimumSize() == window->maximumSize();
    if (!fixed && window->minimumHeight() > 0)
        window->setMinimumHeight(window->minimumHeight() + height);
    if (QLayout* layout = window->layout()) {
        layout->setMenuBar(bar);
        bar->show();
        if (!fixed)
            window->resize(content.width(), content.height() + height);
        return;
    }
    // Windows laid out by coordinates: every control moves down by the bar's height.
    for (QObject* child : window->children())
        if (auto* w = qobject_cast<QWidget*>(child); w && w != bar && !w->isWindow())
            w->move(w->x(), w->y() + height);
    if (fixed)
        window->setFixedSize(content.width(), content.height() + height);
    else
        window->resize(content.width(), content.height() + height);
    // Set after the resize so that the width is the final one; cWindowBarKeeper follows later
    // changes.
    bar->setGeometry(0, 0, window->width(), height);
    bar->show();
}

int MenuBarHeight(const QWidget* window)
{
    // A layout already reserves the bar's room, so adding the height again would count it twice.
    if (!window || window->layout())
        return 0;
    const auto* bar = window->findChild<QMenuBar*>(QString::fromLatin1(kWindowBarName), Qt::FindDirectChildrenOnly);
    return bar ? bar->height() : 0;
}

void RestoreMenuBarWindowPlace()
{
    if (!gMenuBarWindow)
        return;
    if (XMLModule::XMLRoot)
        XMLModule::XMLRoot->GetWindowBounds(QString::fromLatin1(cMenuBarWindow::kBoundsKey), gMenuBarWindow);
    // Set only after the bounds are applied, so moves caused by restoring are not written back;
    // from here on, moves of the visible window are stored.
    gMenuBarWindow->placeRestored = true;
}

QWidget* MenuBarWindow()
{
    if (!gMenuBarWindow)
        gMenuBarWindow = new cMenuBarWindow;
    return gMenuBarWindow;
}

bool IsMenuBarWindow(const QWidget* window)
{
    return window && window == gMenuBarWindow;
}

void Release()
{
    // The window goes first because it owns the bar; gMenuBar is then null and its delete does
    // nothing. The second delete matters when the window was never made.
    delete gMenuBarWindow.data();
    delete gMenuBar.data();
    AppHandlers().clear();
}

void InstallAppHandler(const QString& itemName, Handler handler)
{
    // A second handler for the same name replaces the first.
    AppHandlers().insert(Key(itemName), std::move(handler));
}

// The window must not be null. The table is made on first use as the window's child, so its
// handlers disappear with the window.
void AddMenuHandler(QWidget* window, const QString& itemName, Handler handler)
{
    auto* own = OwnHandlers(window);
    if (!own)
        own = new cWindowMenuHandlers(window);
    own->handlers.insert(Key(itemName), std::move(handler));
}

bool Dispatch(const QString& itemName)
{
    const QString key = Key(itemName);
    if (QWidget* front = FrontWindow())
        if (auto* own = OwnHandlers(front))
            if (own->handlers.contains(key) && own->handlers.value(key)())
                return true;
    const auto it = AppHandlers().constFind(key);
    return it != AppHandlers().constEnd() && (*it)();
}

// The named items must exist in MenuBar1 under the names the lookup functions use, because the
// results are used without a null check.
void EnableMenuItems(bool optionKeyDown)
{
    // One reading of the key serves both diagnostics items, so they always show or hide together.
    QAction* debug = DebugMenu();
    debug->setVisible(optionKeyDown);
    debug->setEnabled(true);
    ShowFoscamMotionMenuitem()->setEnabled(true);
    QAction* restart = restartBackgroundMenu();
    restart->setVisible(optionKeyDown);
    restart->setEnabled(true);
    for (QAction* a : CamerasMenu()->actions())
        if (auto* cam = qobject_cast<cCamMenuitem*>(a))
            cam->Event_EnableMenu();
}

QAction* FindItem(const QString& name)
{
    // The search goes through all nested menus and builds the bar if it does not exist yet.
    for (QAction* a : TheMenuBar()->findChildren<QAction*>())
        if (a->objectName().compare(name, Qt::CaseInsensitive) == 0)
            return a;
    return nullptr;
}

} // namespace Menus

QAction* ShowFoscamMotionMenuitem()
{
    return Menus::FindItem(QStringLiteral("ShowFoscamMotionMenuitem"));
}

QMenu* CamerasMenu()
{
    // Unlike FindItem, this comparison is case-sensitive, so the name must match the constructor's
    // exactly.
    return Menus::TheMenuBar()->findChild<QMenu*>(QStringLiteral("CamerasMenu"));
}

QAction* restartBackgroundMenu()
{
    return Menus::FindItem(QStringLiteral("restartBackgroundMenu"));
}

QAction* DebugMenu()
{
    return Menus::FindItem(QStringLiteral("DebugMenu"));
}

QAction* FileClose()
{
    return Menus::FindItem(QStringLiteral("FileClose"));
}
