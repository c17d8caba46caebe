// The MJPEG camera's settings sheet: name, address, port, path, credentials, timestamp size, camera-control
// interface and the recording limits, edited in the camera record.
#pragma once

#include "drivers/common/SettingsSheet.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class LimitRecordingsContainer;
class cProtocolPopupMenu;

class MJPEGSetupWindow : public cSettingsSheet
{
    Q_OBJECT
public:
    explicit MJPEGSetupWindow(QWidget* parent = nullptr);

    void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver, cDeviceWindow* deviceWindow) override;
    void SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow) override;
    void LoadValues();
    void SaveValues();
    // The entries the record cannot take, as the message the sheet shows; empty when all may be saved.
    QString ValidationMessage() const;

    void SaveButton_Action();
    void CancelButton_Action();

    QGroupBox* GroupBox1;
    QLineEdit* NameField;
    QLineEdit* AddressField;
    QLineEdit* PortField;
    QLineEdit* PathField;
    QLineEdit* UserIDField;
    QLineEdit* PasswordField;
    cProtocolPopupMenu* ProtocolPopup;
    QComboBox* TimestampPopup;
    LimitRecordingsContainer* LimitRecordingsContainer1;
    QPushButton* CancelButton;
    QPushButton* SaveButton;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // A stored control code that no row carries ("ZoneMinder"): saved back unless the user picks a row.
    QString unlistedControlAPI_;
    bool protocolChosen_ = false;
};
