// The RTSP camera's settings sheet: name, stream URL, credentials for camera control, control interface,
// timestamp size and the recording limits, edited in the camera record.
#pragma once

#include "drivers/common/SettingsSheet.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class LimitRecordingsContainer;
class cProtocolPopupMenu;

class RTSPSetupWindow : public cSettingsSheet
{
    Q_OBJECT
public:
    explicit RTSPSetupWindow(QWidget* parent = nullptr);

    void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver, cDeviceWindow* deviceWindow) override;
    void SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow) override;
    void LoadValues();
    void SaveValues();

    void SaveButton_Action();
    void CancelButton_Action();

    bool IsNew = false;
    std::weak_ptr<cCameraDriver> MySocket;

    QGroupBox* GroupBox1;
    QLineEdit* NameField;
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
    // The stored URL's user information: the field shows the URL without it, and Save puts it back
    // unless the user typed user information of their own.
    QString pathUserInfo_;
    // A stored control code that no row carries ("ZoneMinder"): saved back unless the user picks a row.
    QString unlistedControlAPI_;
    bool protocolChosen_ = false;
};
