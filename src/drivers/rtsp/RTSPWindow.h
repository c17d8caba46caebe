// The RTSP camera's device window: the driver core's window with a frame-rate popup; its Enabled check
// box switches the camera without telling the server.
#pragma once

#include "drivers/common/DeviceWindow.h"

class QComboBox;

class RTSPWindow : public cDeviceWindow
{
    Q_OBJECT
public:
    explicit RTSPWindow(QWidget* parent = nullptr);

    // The popup row a stored "FPS" selects; "1" for a rate that counts as one frame a second.
    static QString RowTextFor(double fps);

    QLabel* StaticText11;
    QComboBox* FPSPopup;

protected:
    QString TitlePrefix() const override;
    QString RecordType() const override;
    cSettingsSheet* createSettingsSheet() override;
    std::shared_ptr<cCameraDriver> createDriver() override;
    bool ReportsEnableToServer() const override { return false; }
    void setupDriverControls() override;

private:
    void FPSPopup_Change();
};
