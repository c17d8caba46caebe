/*
 * A window whose setup merely closes it.
 */
#include "drivers/mjpeg/MJPEGWindow.h"

MJPEGWindow::MJPEGWindow()
{
    // Qt deletes it on close, so allocate with new.
    setAttribute(Qt::WA_DeleteOnClose);
}

void MJPEGWindow::SetupForNew()
{
    close();
}
