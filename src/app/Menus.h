// The one menu bar of the program, its item lookups, the handlers bound to item names and the camera items
// of the Cameras menu. Items are found by their names (object names, compared without regard to case);
// a chosen item goes to the front window's own handler for its name first, then to the application's.
#pragma once

#include "app/iCamInterface.h"

#include <QAction>
#include <QMenuBar>

#include <functional>

class QMenu;

class MenuBar1 : public QMenuBar
{
    Q_OBJECT
public:
    MenuBar1();
};

// The item of one camera in the Cameras menu.
class cCamMenuitem : public QAction
{
    Q_OBJECT
public:
    explicit cCamMenuitem(QObject* parent = nullptr);

    // The camera the item stands for. The registry owns the camera; the item only refers back to it, so an
    // item left behind never keeps a deleted camera alive or calls into it.
    std::weak_ptr<iCamInterface> ParentCam;

    void Event_EnableMenu();
    // Shows the camera's device window; handled in every case.
    bool Event_Action();
    // Takes the item out of its menu and releases it.
    void Close();
};

namespace Menus {

using Handler = std::function<bool()>;

// The menu bar, built the first time it is asked for.
MenuBar1* TheMenuBar();
// The small window that carries the menu bar; closing it quits like the Quit item.
QWidget* MenuBarWindow();
// Whether the window is that one (without making it).
bool IsMenuBarWindow(const QWidget* window);
// Releases the bar and its window (program end).
void Release();

// Gives the window a menu bar of its own with the same menus (done for every window as it is first shown);
// its items act on that window. Dialogs, popups and the bar's own window get none.
void AttachMenuBar(QWidget* window);
// The height the window's own bar takes above contents laid out by coordinates (0 when it has none), for
// windows that size themselves to their contents.
int MenuBarHeight(const QWidget* window);
// Puts the menu-bar window back where the user left it (once the settings are loaded).
void RestoreMenuBarWindowPlace();

// Binds an item name to an application-level handler.
void InstallAppHandler(const QString& itemName, Handler handler);
// Binds an item name to a window's own handler, used while that window is in front.
void AddMenuHandler(QWidget* window, const QString& itemName, Handler handler);
// Runs the handler for the item: the front window's first, then the application's. False when none took it.
bool Dispatch(const QString& itemName);

// Prepares the menus: the diagnostics items show only while the Option (Alt) key is held.
void EnableMenuItems(bool optionKeyDown);
// Whether Alt is held at this moment; replaceable where no keyboard exists.
extern std::function<bool()> OptionKeyDown;

// The item of that name in the menu bar, or null.
QAction* FindItem(const QString& name);

} // namespace Menus

QAction* ShowFoscamMotionMenuitem();
QMenu* CamerasMenu();
QAction* restartBackgroundMenu();
QAction* DebugMenu();
QAction* FileClose();
