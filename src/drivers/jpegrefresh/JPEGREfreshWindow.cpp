#include "drivers/jpegrefresh/JPEGREfreshWindow.h"

JPEGREfreshWindow::JPEGREfreshWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void JPEGREfreshWindow::SetupForNew()
{
    close();
}
