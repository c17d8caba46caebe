// The menu bar's camera parts: the Cameras menu and its per-camera items.
#pragma once

#include "app/iCamInterface.h"

#include <QAction>
#include <QMenu>

#include <memory>

// The "CamerasMenu" item of the menu bar; the drivers append their items to it.
QMenu* CamerasMenu();

// A camera's item in the Cameras menu: always enabled; choosing it opens the camera's device window.
class cCamMenuitem : public QAction
{
    Q_OBJECT
public:
    explicit cCamMenuitem(QObject* parent = nullptr);

    std::weak_ptr<iCamInterface> ParentCam;

    // Calls the camera's ShowSetupWindow; reports the command handled.
    bool Action();
};
