#include "motion/FoscamMotionWindow.h"

#include "app/Preferences.h"
#include "motion/FoscamScanners.h"

#include <QCloseEvent>

FoscamMotionWindow::FoscamMotionWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Foscam Motion Sensing"));
    show();
}

void FoscamMotionWindow::closeEvent(QCloseEvent* event)
{
    if (MotionSensingSupport::gFoscamMotionWindow == this)
        MotionSensingSupport::gFoscamMotionWindow = nullptr;
    Globals::SavePreferences();
    event->accept();
}
