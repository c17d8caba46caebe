// The "SMTP Motion Receiver" window, used through its one instance. Its fields come with motion
// reception's own work.
#pragma once

#include <QWidget>

class FakeSMTPSetupWindow : public QWidget
{
    Q_OBJECT
public:
    // The one instance, created when first asked for.
    static FakeSMTPSetupWindow* Instance();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    FakeSMTPSetupWindow();
};
