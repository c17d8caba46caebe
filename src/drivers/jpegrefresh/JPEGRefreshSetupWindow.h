// The JPEG-refresh camera's settings sheet: name, picture URL, credentials, timestamp size, camera-control
// interface and the recording limits, edited in the camera record.
#pragma once

#include "drivers/common/SettingsSheet.h"

#include <memory>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class LimitRecordingsContainer;
class cProtocolPopupMenu;

class JPEGRefreshSetupWindow : public cSettingsSheet
{
    Q_OBJECT
public:
    explicit JPEGRefreshSetupWindow(QWidget* parent = nullptr);

    void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver, cDeviceWindow* deviceWindow) override;
    void SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow) override;
    void LoadValues();
    void SaveValues();
    // What the record cannot take, as the message the sheet shows; empty when all may be saved.
    QString ValidationMessage() const;

    void SaveButton1_Action();
    void CancelButton1_Action();

    bool IsNew = false;
    std::weak_ptr<cCameraDriver> MySocket;

    QGroupBox* GroupBox1;
    QLineEdit* NameField;
    QLineEdit* URLField;
    QComboBox* TimestampPopup;
    QLineEdit* UserIDField;
    QLineEdit* PasswordField;
    LimitRecordingsContainer* LimitRecordingsContainer1;
    cProtocolPopupMenu* ProtocolPopup;
    QPushButton* SaveButton1;
    QPushButton* CancelButton1;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // A stored control code that no row carries: saved back unless the user picks a row.
    QString unlistedControlAPI_;
    bool protocolChosen_ = false;
};
