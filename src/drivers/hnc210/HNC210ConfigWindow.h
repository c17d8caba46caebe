// The HNC210 camera's settings sheet: name, address, video port, timestamp size and the recording limits,
// edited in the camera record.
#pragma once

#include "drivers/common/SettingsSheet.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class LimitRecordingsContainer;

class HNC210ConfigWindow : public cSettingsSheet
{
    Q_OBJECT
public:
    explicit HNC210ConfigWindow(QWidget* parent = nullptr);

    void LoadValues() override;
    // Why the entries cannot be saved, as the sheet shows it; empty when they can.
    QString ValidationMessage() const override;

    QGroupBox* GroupBox1;
    QLineEdit* NameField;
    QLineEdit* IPAddressField;
    QLineEdit* PortField;
    QComboBox* TimestampPopup;
    LimitRecordingsContainer* LimitRecordingsContainer1;
    QPushButton* CancelButton;
    QPushButton* SaveButton;

protected:
    void StoreValues() override;
};
