#include "motion/FakeSMTPSetupWindow.h"

#include "motion/FakeSMTP.h"

#include <QCloseEvent>
#include <QPointer>

FakeSMTPSetupWindow::FakeSMTPSetupWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("SMTP Motion Receiver"));
}

FakeSMTPSetupWindow* FakeSMTPSetupWindow::Instance()
{
    static QPointer<FakeSMTPSetupWindow> instance;
    if (!instance)
        instance = new FakeSMTPSetupWindow;
    return instance;
}

void FakeSMTPSetupWindow::showEvent(QShowEvent* event)
{
    FakeSMTP::SMTPSetupWindow = this;
    QWidget::showEvent(event);
}

void FakeSMTPSetupWindow::closeEvent(QCloseEvent* event)
{
    FakeSMTP::SMTPSetupWindow = nullptr;
    event->accept();
}
