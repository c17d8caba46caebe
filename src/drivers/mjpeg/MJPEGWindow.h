// The MJPEG camera's device window.
#pragma once

#include "drivers/common/DeviceWindow.h"

class MJPEGWindow : public cDeviceWindow
{
    Q_OBJECT
public:
    explicit MJPEGWindow(QWidget* parent = nullptr);

protected:
    QString TitlePrefix() const override;
    QString RecordType() const override;
    cSettingsSheet* createSettingsSheet() override;
    std::shared_ptr<cCameraDriver> createDriver() override;
};
