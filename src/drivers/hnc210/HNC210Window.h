// The HNC210 device window. The window itself, its settings sheet and the new-camera flow come with the
// HNC210 driver's own work.
#pragma once

#include <QWidget>

class HNC210Window : public QWidget
{
    Q_OBJECT
public:
    HNC210Window();
    // Starts the new-camera flow; until the driver exists it ends as a cancelled sheet does: the window closes.
    void SetupForNew();
};
