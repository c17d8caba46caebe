#include "windows/DebugWindow.h"

#include <QPointer>

DebugWindow::DebugWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Runtime Debugger"));
}

DebugWindow* DebugWindow::Instance()
{
    static QPointer<DebugWindow> instance;
    if (!instance)
        instance = new DebugWindow;
    return instance;
}
