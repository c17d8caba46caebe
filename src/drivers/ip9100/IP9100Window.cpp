#include "drivers/ip9100/IP9100Window.h"

IP9100Window::IP9100Window()
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void IP9100Window::SetupForNew()
{
    close();
}
