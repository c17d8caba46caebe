// Stand-in for the MJPEG device window until the MJPEG branch brings it.
#pragma once

#include <QWidget>

class MJPEGWindow : public QWidget
{
    Q_OBJECT
public:
    MJPEGWindow();
    void SetupForNew();
};
