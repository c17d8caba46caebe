#include "drivers/hnc210/HNC210Window.h"

HNC210Window::HNC210Window()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void HNC210Window::SetupForNew()
{
    close();
}
