#include "drivers/mjpeg/MJPEGWindow.h"

#include "drivers/mjpeg/MJPEGSetupWindow.h"
#include "drivers/mjpeg/MJPEGSocket.h"

MJPEGWindow::MJPEGWindow(QWidget* parent) : cDeviceWindow(parent)
{
    setWindowTitle(QStringLiteral("MJPEG: Untitled"));
    show(); // shown as soon as it is made
}

QString MJPEGWindow::TitlePrefix() const
{
    return QStringLiteral("MJPEG: ");
}

QString MJPEGWindow::RecordType() const
{
    return QStringLiteral("MJPEG");
}

cSettingsSheet* MJPEGWindow::createSettingsSheet()
{
    return new MJPEGSetupWindow(this);
}

std::shared_ptr<cCameraDriver> MJPEGWindow::createDriver()
{
    return std::make_shared<MJPEGSocket>();
}
