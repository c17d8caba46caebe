// The HNC210 camera's device window: the shared device window with a frame-rate popup and the camera's
// user count in the update line.
#pragma once

#include "drivers/common/DeviceWindow.h"
#include "drivers/common/FrameRatePopup.h"



class HNC210Window : public cDeviceWindow
{
    Q_OBJECT
public:
    explicit HNC210Window(QWidget* parent = nullptr);


    cFrameRatePopup* FPSPopup;
    QLabel* StaticText2;

protected:
    QString TitlePrefix() const override;
    QString RecordType() const override;
    cSettingsSheet* createSettingsSheet() override;
    std::shared_ptr<cCameraDriver> createDriver() override;
    QString UpdateLine(const QString& time, int32_t frameRate) const override;
    void setupDriverControls() override;

private:
    void FPSPopup_Change();
};
