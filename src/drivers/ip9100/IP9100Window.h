// The IP9100 device window: the video server's four inputs side by side (thumbnail with recording badge,
// an on/off box carrying the input's name, the time of its last frame), above them the device's enable
// box, the resolution popup and the address line. Built on the shared device window (menu commands,
// settings sheet, new-device flow, delete, position); only the four-input layout is its own.
#pragma once

#include "drivers/common/DeviceWindow.h"

#include <QImage>

#include <array>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class IP9100Socket;

class IP9100Window : public cDeviceWindow
{
    Q_OBJECT
public:
    static constexpr int kInputs = 4;

    explicit IP9100Window(QWidget* parent = nullptr);

    // Binds the window (a null argument keeps the current binding) and fills it from the record.
    void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver) override;
    // The connection line: follows the device's connection as it comes up and goes.
    void ShowConnection(bool connected);
    // A new picture of one input (null: only the time and the box change).
    void DisplayImage(int32_t input, const QImage& picture);

    QCheckBox* StreamEnabledCheckbox(int32_t input) const { return streamEnabled_[size_t(input)]; }
    QWidget* StreamCanvas(int32_t input) const { return canvases_[size_t(input)]; }
    QLabel* CaptureDateText(int32_t input) const { return captureDates_[size_t(input)]; }
    std::shared_ptr<IP9100Socket> Device9100() const;

    std::array<QImage, kInputs> ScaledPicts;

    QGroupBox* ControlGroupbox;
    QComboBox* ResolutionPopup;
    QLabel* InfoText;
    QGroupBox* GroupBox4;
    QGroupBox* GroupBox5;
    QGroupBox* GroupBox6;

    void StreamEnabledCheckbox_Action(int32_t input);
    void ResolutionPopup_Change();
    void StreamCanvas_Paint(int32_t input, QPainter& g);
    void StreamCanvas_MouseUp(int32_t input);

protected:
    QString TitlePrefix() const override;
    QString RecordType() const override;
    cSettingsSheet* createSettingsSheet() override;
    std::shared_ptr<cCameraDriver> createDriver() override;
    bool ReportsEnableToServer() const override { return false; }
    bool OffersSaveToFile() const override { return false; }

private:
    std::array<QCheckBox*, kInputs> streamEnabled_{};
    std::array<QWidget*, kInputs> canvases_{};
    std::array<QLabel*, kInputs> captureDates_{};
};
