// The "SMTP Motion Receiver" window, used through its one instance: switches the SMTP motion listener on
// and off, sets its port and shows its status.
#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class FakeSMTPSetupWindow : public QWidget
{
    Q_OBJECT
public:
    // The one instance, created (and filled from the settings) when first asked for.
    static FakeSMTPSetupWindow* Instance();

    // Where the listener's status reports go while the window is open.
    void SetStatusText(const QString& text);

    void PortField_TextChange();
    void EnabledCheckbox_Action();
    void ApplyButton_Action();
    void DoneButton_Action();
    bool _FileClose_Action();

    QLabel* Label1() const { return label_; }
    QCheckBox* EnabledCheckbox() const { return enabled_; }
    QLineEdit* PortField() const { return port_; }
    QLabel* StatusLabel() const { return status_; }
    QPushButton* ApplyButton() const { return apply_; }
    QPushButton* DoneButton() const { return done_; }

    bool settingUp = false;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    FakeSMTPSetupWindow();
    void Event_Open();
    bool Event_CancelClose();

    QLabel* label_;
    QCheckBox* enabled_;
    QLineEdit* port_;
    QLabel* status_;
    QPushButton* apply_;
    QPushButton* done_;
};
