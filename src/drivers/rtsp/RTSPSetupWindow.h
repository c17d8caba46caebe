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

    void LoadValues() override;
    // A path that is no RTSP URL is refused: the camera would not open it.
    QString ValidationMessage() const override;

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
    QPushButton* ForgetCredentialsButton;

protected:
    void StoreValues() override;

private:
    // The stored URL's user information and the host and port it is for: the field shows the URL without
    // it, and Save puts it back while the host and port stay, unless the user typed user information of
    // their own or asked to forget it.
    QString pathUserInfo_;
    QString pathHost_;
};
