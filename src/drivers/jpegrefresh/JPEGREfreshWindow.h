// The JPEG-refresh device window. The window itself, its settings sheet and the new-camera flow come with the
// JPEG-refresh driver's own work.
#pragma once

#include <QWidget>

class JPEGREfreshWindow : public QWidget
{
    Q_OBJECT
public:
    JPEGREfreshWindow();
    // Starts the new-camera flow; until the driver exists it ends as a cancelled sheet does: the window closes.
    void SetupForNew();
};
