#include "windows/TessavaneSetupWindow.h"

#include "link/TessavaneTargetModule.h"

#include <QCloseEvent>
#include <QLabel>
#include <QVBoxLayout>

TessavaneSetupWindow::TessavaneSetupWindow()
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Preferences"));
    setFixedSize(525, 451);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Connection Status:"), this));
    statusText_ = new QLabel(QStringLiteral("Idle..."), this);
    statusText_->setObjectName(QStringLiteral("StatusText"));
    layout->addWidget(statusText_);
    layout->addStretch();
}

void TessavaneSetupWindow::LoadFromXML(const CXMLRef& container)
{
    MyXML = container;
}

void TessavaneSetupWindow::closeEvent(QCloseEvent* event)
{
    // Status lines from now on no longer reach this window.
    if (TessavaneTargetModule::TessavaneWindow == this)
        TessavaneTargetModule::TessavaneWindow = nullptr;
    event->accept();
}
