// The "Runtime Debugger" diagnostics window, used through its one instance. Its readings come with the
// diagnostics window's own work.
#pragma once

#include <QWidget>

class DebugWindow : public QWidget
{
    Q_OBJECT
public:
    // The one instance, created when first asked for.
    static DebugWindow* Instance();

private:
    DebugWindow();
};
