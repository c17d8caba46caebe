#include "drivers/rtsp/RTSPWindow.h"

RTSPWindow::RTSPWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void RTSPWindow::SetupForNew()
{
    close();
}
