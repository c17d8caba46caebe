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

    void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver, cDeviceWindow* deviceWindow) override;
    void SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow) override;
    void LoadValues();
    void SaveValues();
    // Why the entries cannot be saved, as the sheet shows it; empty when they can.
    QString ValidationMessage() const;

    void SaveButton_Action();
    void CancelButton_Action();

    bool IsNew = false;
    std::weak_ptr<cCameraDriver> MySocket;

    QGroupBox* GroupBox1;
    QLineEdit* NameField;
    QLineEdit* IPAddressField;
    QLineEdit* PortField;
    QComboBox* TimestampPopup;
    LimitRecordingsContainer* LimitRecordingsContainer1;
    QPushButton* CancelButton;
    QPushButton* SaveButton;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
};
