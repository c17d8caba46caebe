/*
 * Builds the listener's settings window and carries changes in its controls to the stored settings
 * and the running listener. Event_Open fills the controls from the settings while a flag mutes
 * their handlers. After that the checkbox acts at once, whereas an edited port waits for Apply or
 * OK. Status comes the other way: the FakeSMTP module pushes it through its SMTPSetupWindow
 * pointer, which this window sets on opening and clears on closing.
 */
#include "motion/FakeSMTPSetupWindow.h"

#include "app/DefaultButton.h"
#include "app/Menus.h"
#include "app/Preferences.h"
#include "motion/FakeSMTP.h"
#include "motion/cFakeSMTPServer.h"
#include "settings/TextForms.h"
#include "settings/XMLModule.h"

#include <algorithm>

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Each entry becomes one paragraph of the label, with a blank line between entries; the
// constructor reads them as UTF-8.
const char* const Explanation[] = {
    "Many cameras that cannot send their motion detection any other way will often offer to send an email. "
    "This receiver will accept the cameras attempt to send an email and treat it instead as a motion hit. The "
    "first motion hit received will create the unit in Tessavane. This does not forward the connection on to a "
    "real SMTP server, so no email will actually be sent.",
    "To enable this configure the camera to connect to an SMTP server at the IP address of this machine and the "
    "port number you configure below. No SSL or encryption and the user/password settings don't matter. Default "
    "port is 2525 as the real SMTP port of 25 cannot be used unless this program is running as root. ",
    // clang-format off
    "Whenever the camera tries to send an email orlamere will instead turn on the motion unit for that stream and return an error to the camera. It may tell you in it's configuration that it's unable to send email and this can be ignored as long as everything else is working.",
    // clang-format on
    "This connection can be used to receive a generic HTTP request and also an FTP connection if your camera "
    "supports that instead. This will generate the proper motion hit to Tessavane but it will also generate an "
    "error in the camera. This probably doesn't matter, it will continue to try anyway and generate the motion "
    "hit. However you should test this as it's possible the camera might retry or disable the connection after "
    "some number of errors.",
};

// Creates the shared settings root if there is none, so callers can use the result without a null
// check and startupSMTP later reads the same root that the handlers wrote to.
CXMLRef root()
{
    if (!XMLModule::XMLRoot)
        XMLModule::XMLRoot = CXML::Create();
    return XMLModule::XMLRoot;
}

} // namespace

FakeSMTPSetupWindow::FakeSMTPSetupWindow()
{
    // Closing destroys the window, so edits that were not applied are lost and the next one is
    // filled from the settings again.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("SMTP Motion Receiver"));
    setWindowFlags(Qt::Window | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);
    resize(600, 412);
    setMinimumSize(64, 64);
    setMaximumSize(32000, 32000);

    QStringList paragraphs;
    for (const char* p : Explanation)
        paragraphs << QString::fromUtf8(p);
    label_ = new QLabel(paragraphs.join(QStringLiteral("\n\n")), this);
    label_->setObjectName(QStringLiteral("Label1"));
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::NoTextInteraction);
    QFont small = label_->font();
    small.setPointSize(10);
    label_->setFont(small);

    auto* group = new QGroupBox(this);
    group->setObjectName(QStringLiteral("GroupBox1"));
    enabled_ = new QCheckBox(QStringLiteral("Enable motion sensing via fake SMTP server on port:"), group);
    enabled_->setObjectName(QStringLiteral("EnabledCheckbox"));
    port_ = new QLineEdit(QStringLiteral("2525"), group);
    port_->setObjectName(QStringLiteral("PortField"));
    status_ = new QLabel(QStringLiteral("Status: disabled"), group);
    status_->setObjectName(QStringLiteral("StatusLabel"));
    status_->setWordWrap(true);
    auto* row = new QHBoxLayout;
    row->addWidget(enabled_);
    row->addWidget(port_);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addLayout(row);
    groupLayout->addWidget(status_);

    apply_ = new QPushButton(QStringLiteral("Apply"), this);
    apply_->setObjectName(QStringLiteral("ApplyButton"));
    // Apply becomes enabled only through an edit of the port, so its enabled state doubles as the
    // mark of an unsaved port that DoneButton_Action reads.
    apply_->setEnabled(false);
    apply_->setAutoDefault(false);
    done_ = new QPushButton(QStringLiteral("OK"), this);
    done_->setObjectName(QStringLiteral("DoneButton"));
    DefaultButton::Install(this, done_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(apply_);
    buttons->addWidget(done_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_, 1);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // Taller than 412 where the explanation needs it at this width (its fonts may run larger).
    resize(600, std::max(412, layout->totalHeightForWidth(600)));

    // Connected before Event_Open runs, so filling the controls does call these handlers;
    // settingUp is what keeps them quiet.
    connect(port_, &QLineEdit::textChanged, this, [this] { PortField_TextChange(); });
    connect(enabled_, &QCheckBox::toggled, this, [this] { EnabledCheckbox_Action(); });
    connect(apply_, &QPushButton::clicked, this, [this] { ApplyButton_Action(); });
    connect(done_, &QPushButton::clicked, this, [this] { DoneButton_Action(); });
    Menus::AddMenuHandler(this, QStringLiteral("FileClose"), [this] { return _FileClose_Action(); });

    Event_Open();
}

FakeSMTPSetupWindow* FakeSMTPSetupWindow::Instance()
{
    // The QPointer turns null by itself when the closed window is deleted, and the next call then
    // builds a new one.
    static QPointer<FakeSMTPSetupWindow> instance;
    if (!instance)
        instance = new FakeSMTPSetupWindow;
    return instance;
}

void FakeSMTPSetupWindow::Event_Open()
{
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centres the window: at 600 pixels wide on a screen of 1920 it starts at 960 - 300 = 660.
        move(area.width() / 2 - width() / 2, area.height() / 2 - height() / 2);
    }
    FakeSMTP::SMTPSetupWindow = this;
    // Without this flag, ticking the box below would run EnabledCheckbox_Action while the field
    // still holds its initial 2525. A stored port of 2600 would be overwritten and the listener
    // restarted merely by opening the window.
    settingUp = true;
    const CXMLRef settings = root();
    enabled_->setChecked(settings->getBooleanValue(QStringLiteral("FakeSMTPEnabled"), false));
    port_->setText(QString::number(settings->GetIntegerValue(QStringLiteral("FakeSMTPPort"), 2525)));
    // The status text is empty until the listener is first started or stopped, which is shown as
    // "disabled".
    status_->setText(FakeSMTP::SMTPStatus.isEmpty() ? QStringLiteral("disabled") : FakeSMTP::SMTPStatus);
    settingUp = false;
}

void FakeSMTPSetupWindow::SetStatusText(const QString& text)
{
    status_->setText(text);
}

void FakeSMTPSetupWindow::PortField_TextChange()
{
    if (settingUp)
        return;
    apply_->setEnabled(true);
}

void FakeSMTPSetupWindow::EnabledCheckbox_Action()
{
    if (settingUp)
        return;
    const CXMLRef settings = root();
    if (enabled_->isChecked()) {
        // The port must be stored before startupSMTP, which reads it from the settings and not
        // from the field. An edited port therefore takes effect here without Apply.
        settings->SetIntegervalue(QStringLiteral("FakeSMTPPort"), TextForms::LeadingInt32(port_->text()));
        settings->SetBooleanValue(QStringLiteral("FakeSMTPEnabled"), true);
        Globals::SavePreferences();
        FakeSMTP::startupSMTP();
        // The field has just been stored, so nothing is left to apply.
        apply_->setEnabled(false);
    } else {
        // Clearing the box does not store an edited port. Apply stays enabled in that case, so
        // Apply or OK can still store it.
        settings->SetBooleanValue(QStringLiteral("FakeSMTPEnabled"), false);
        FakeSMTP::shutdownSMTP();
        Globals::SavePreferences();
    }
}

void FakeSMTPSetupWindow::ApplyButton_Action()
{
    root()->SetIntegervalue(QStringLiteral("FakeSMTPPort"), TextForms::LeadingInt32(port_->text()));
    Globals::SavePreferences();
    // A running listener holds the old port, so it is stopped even if the box is ticked and a new
    // one follows.
    if (FakeSMTP::FakeSMTPServer && FakeSMTP::FakeSMTPServer->IsListening())
        FakeSMTP::shutdownSMTP();
    // With the box cleared the port is only stored and no listener starts.
    if (enabled_->isChecked())
        FakeSMTP::startupSMTP();
    apply_->setEnabled(false);
}

void FakeSMTPSetupWindow::DoneButton_Action()
{
    // Applies a pending port edit first. Without one, OK leaves a running listener and its port
    // untouched.
    if (apply_->isEnabled())
        ApplyButton_Action();
    close();
}

// Unlike OK, closing from the menu does not apply an edited port.
bool FakeSMTPSetupWindow::_FileClose_Action()
{
    close();
    return true;
}

// Returns whether the close should be refused; closeEvent ignores the event on true. The answer
// here is false, so the window closes.
bool FakeSMTPSetupWindow::Event_CancelClose()
{
    // Deletion follows only later, through the event loop, so the pointer is cleared now to stop
    // status reports to a closed window. The comparison leaves another window's registration
    // alone.
    if (FakeSMTP::SMTPSetupWindow == this)
        FakeSMTP::SMTPSetupWindow = nullptr;
    return false;
}

void FakeSMTPSetupWindow::closeEvent(QCloseEvent* event)
{
    if (Event_CancelClose())
        event->ignore();
    else
        event->accept();
}
