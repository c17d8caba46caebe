// The JPEG-refresh camera's device window: the shared device window with the frame-rate popup, its own
// layout and texts, the JPEG-refresh settings sheet and driver.
#pragma once

#include "drivers/common/DeviceWindow.h"
#include "drivers/common/FrameRatePopup.h"



class JPEGREfreshWindow : public cDeviceWindow
{
    Q_OBJECT
public:
    explicit JPEGREfreshWindow(QWidget* parent = nullptr);


    void FPSPopup_Change();

    cFrameRatePopup* FPSPopup;
    QLabel* StaticText2; // "Status:"

protected:
    QString TitlePrefix() const override;
    QString RecordType() const override;
    cSettingsSheet* createSettingsSheet() override;
    std::shared_ptr<cCameraDriver> createDriver() override;
    void setupDriverControls() override;
};
