// The "Foscam Motion Sensing" window. Its rows and editing come with motion reception's own work.
#pragma once

#include <QWidget>

class FoscamMotionWindow : public QWidget
{
    Q_OBJECT
public:
    // Shows itself on creation.
    FoscamMotionWindow();

protected:
    // Clears MotionSensingSupport::gFoscamMotionWindow and saves the settings.
    void closeEvent(QCloseEvent* event) override;
};
