// The JPEG-refresh camera's settings sheet: name, picture URL, credentials, timestamp size, camera-control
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

class JPEGRefreshSetupWindow : public cSettingsSheet
{
    Q_OBJECT
public:
    explicit JPEGRefreshSetupWindow(QWidget* parent = nullptr);

    void LoadValues() override;
    // What the record cannot take, as the message the sheet shows; empty when all may be saved.
    QString ValidationMessage() const override;

    // This sheet's names for the Save and Cancel buttons' actions.
    void SaveButton1_Action() { SaveButton_Action(); }
    void CancelButton1_Action() { CancelButton_Action(); }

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
    void StoreValues() override;
};
