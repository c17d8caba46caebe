// The RTSP device window. The window itself, its settings sheet and the new-camera flow come with the
// RTSP driver's own work.
#pragma once

#include <QWidget>

class RTSPWindow : public QWidget
{
    Q_OBJECT
public:
    RTSPWindow();
    // Starts the new-camera flow; until the driver exists it ends as a cancelled sheet does: the window closes.
    void SetupForNew();
};
