// The JPEG-refresh camera's device window: the shared device window with the frame-rate popup, its own
// layout and texts, the JPEG-refresh settings sheet and driver.
#pragma once

#include "drivers/common/DeviceWindow.h"

class QComboBox;

class JPEGREfreshWindow : public cDeviceWindow
{
    Q_OBJECT
public:
    explicit JPEGREfreshWindow(QWidget* parent = nullptr);

    // The popup's row for a stored rate: "MAX" for -1, ".##" below 1, the plain number otherwise.
    static QString FPSRowText(double fps);

    void FPSPopup_Change();

    QComboBox* FPSPopup;
    QLabel* StaticText2; // "Status:"

protected:
    QString TitlePrefix() const override;
    QString RecordType() const override;
    cSettingsSheet* createSettingsSheet() override;
    std::shared_ptr<cCameraDriver> createDriver() override;
    void setupDriverControls() override;
};
