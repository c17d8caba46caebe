// The IP9100's settings sheet: the device's name, address, port, credentials and time stamp, and for each
// of the four inputs its stream name, its age limit for recordings and its recording pre-roll, edited in
// the device's record. Save also keeps the name registry current and sends the server the unit list.
#pragma once

#include "drivers/common/SettingsSheet.h"

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

class IP9100ConfigWindow : public cSettingsSheet
{
    Q_OBJECT
public:
    static constexpr int kInputs = 4;

    explicit IP9100ConfigWindow(QWidget* parent = nullptr);

    void LoadValues() override;

    QGroupBox* GroupBox3;
    QLineEdit* NameField;
    QLineEdit* IPAddressField;
    QComboBox* TimestampPopup;
    QLineEdit* PortField;
    QGroupBox* GroupBox1;
    QLineEdit* UserIDField;
    QLineEdit* PasswordField;
    QGroupBox* GroupBox2;
    // Per input, index 0..3 for inputs 1..4.
    std::array<QLineEdit*, kInputs> StreamNameFields{};
    std::array<QCheckBox*, kInputs> DeleteCheckboxes{};
    std::array<QLineEdit*, kInputs> DeleteFields{};
    std::array<QCheckBox*, kInputs> PreRollCheckboxes{};
    std::array<QLineEdit*, kInputs> PreRollFields{};
    QPushButton* CancelButton;
    QPushButton* SaveButton;

protected:
    void StoreValues() override;
};
