// The IP9100 device window. The window itself, its settings sheet and the new-camera flow come with the
// IP9100 driver's own work.
#pragma once

#include <QWidget>

class IP9100Window : public QWidget
{
    Q_OBJECT
public:
    IP9100Window();
    // Starts the new-camera flow; until the driver exists it ends as a cancelled sheet does: the window closes.
    void SetupForNew();
};
