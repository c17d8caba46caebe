#include "app/Menus.h"

#include <QCoreApplication>
#include <QPointer>

namespace {

QPointer<QMenu> camerasMenu;

void deleteCamerasMenu()
{
    delete camerasMenu.data();
}

} // namespace

QMenu* CamerasMenu()
{
    if (!camerasMenu) {
        camerasMenu = new QMenu(QStringLiteral("Cameras"));
        qAddPostRoutine(deleteCamerasMenu);
    }
    return camerasMenu;
}

cCamMenuitem::cCamMenuitem(QObject* parent) : QAction(parent)
{
    connect(this, &QAction::triggered, this, [this] { Action(); });
}

bool cCamMenuitem::Action()
{
    if (const auto camera = ParentCam.lock())
        camera->ShowSetupWindow();
    return true;
}
