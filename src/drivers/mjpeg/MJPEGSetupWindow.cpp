#include "drivers/mjpeg/MJPEGSetupWindow.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/cProtocolPopupMenu.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/mjpeg/MJPEGRequest.h"
#include "link/TessavaneSupport.h"
#include "recording/LimitRecordingsContainer.h"
#include "settings/TextForms.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace {

// Timestamp rows and the values they store (compared without regard to letter case when loading).
using SheetControls::kTimestampRows;
using SheetControls::kTimestampValues;

using SheetControls::field;
using SheetControls::label;

} // namespace

MJPEGSetupWindow::MJPEGSetupWindow(QWidget* parent) : cSettingsSheet(parent)
{
    setWindowFlags(Qt::Sheet);
    setFixedSize(474, 367);
    setWindowTitle(QStringLiteral("Untitled"));

    GroupBox1 = new QGroupBox(QStringLiteral("MJPEG Steam Configuration"), this);
    GroupBox1->setGeometry(20, 14, 434, 294);
    QFont bold = GroupBox1->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    GroupBox1->setFont(bold);

    // Positions are the sheet's; the controls sit over the group box.
    label(this, QStringLiteral("Name:"), 35, 47, 73, 20);
    NameField = field(this, 117, 46, 317, 22);
    label(this, QStringLiteral("Address:"), 35, 79, 74, 20);
    AddressField = field(this, 117, 80, 188, 22);
    label(this, QStringLiteral("Port:"), 340, 80, 32, 20);
    PortField = field(this, 384, 79, 50, 22);
    PortField->setText(QStringLiteral("80"));
    label(this, QStringLiteral("Path:"), 35, 115, 73, 20);
    PathField = field(this, 117, 114, 317, 22);
    label(this, QStringLiteral("User ID:"), 35, 148, 74, 20);
    UserIDField = field(this, 117, 146, 122, 22);
    label(this, QStringLiteral("Pass:"), 272, 149, 36, 20)->setAlignment(Qt::AlignCenter);
    PasswordField = field(this, 312, 148, 122, 22);
    PasswordField->setEchoMode(QLineEdit::Password);
    label(this, QStringLiteral("Control API:\r"), 35, 182, 73, 20);
    ProtocolPopup = new cProtocolPopupMenu(this);
    ProtocolPopup->setGeometry(117, 181, 240, 20);
    ProtocolPopup->setToolTip(
        QStringLiteral("used for choosing which API to use for PTZ control or camera based image manipulation."));
    label(this, QStringLiteral("Timestamp:"), 35, 213, 74, 20);
    TimestampPopup = new QComboBox(this);
    TimestampPopup->setGeometry(118, 212, 239, 20);
    for (const char* row : kTimestampRows)
        TimestampPopup->addItem(QString::fromLatin1(row));
    TimestampPopup->setCurrentIndex(0);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(117, 244, 334, 59);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setGeometry(282, 327, 80, 20);
    CancelButton->setAutoDefault(false);
    SaveButton = new QPushButton(QStringLiteral("Save"), this);
    SaveButton->setGeometry(374, 327, 80, 20);
    SaveButton->setDefault(true);
    auto* hint = label(this, QStringLiteral("(Leave blank for no password)"), 170, 422, 100, 53);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: rgb(76, 76, 76);"));

    setTabOrder(NameField, AddressField);
    setTabOrder(AddressField, PortField);
    setTabOrder(PortField, PathField);
    setTabOrder(PathField, UserIDField);
    setTabOrder(UserIDField, PasswordField);
    setTabOrder(PasswordField, TimestampPopup);
    setTabOrder(TimestampPopup, LimitRecordingsContainer1);
    setTabOrder(LimitRecordingsContainer1, ProtocolPopup);

    connect(ProtocolPopup, &QComboBox::activated, this, [this] { protocolChosen_ = true; });
    connect(SaveButton, &QPushButton::clicked, this, &MJPEGSetupWindow::SaveButton_Action);
    connect(CancelButton, &QPushButton::clicked, this, &MJPEGSetupWindow::CancelButton_Action);
}

void MJPEGSetupWindow::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>&, cDeviceWindow* deviceWindow)
{
    MyXML = record;
    ParentWindow = deviceWindow;
    LoadValues();
}

void MJPEGSetupWindow::SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow)
{
    MyXML = record;
    ParentWindow = deviceWindow;
}

void MJPEGSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("MJPEG Stream")));
    AddressField->setText(MyXML->GetStringValue(QStringLiteral("IPAddress")));
    PortField->setText(QString::number(MyXML->GetIntegerValue(QStringLiteral("Port"), 80)));
    PathField->setText(MyXML->GetStringValue(QStringLiteral("Path")));
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    const QString timestamp = MyXML->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
    for (int row = 0; row < 4; ++row) {
        if (timestamp.compare(QLatin1String(kTimestampValues[row]), Qt::CaseInsensitive) == 0) {
            TimestampPopup->setCurrentIndex(row);
            break;
        }
    }
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
    const QString code = MyXML->GetStringValue(QStringLiteral("ControlAPI"), QStringLiteral("None"));
    ProtocolPopup->setup(code);
    unlistedControlAPI_.clear();
    if (ProtocolPopup->SelectedTag().compare(code, Qt::CaseInsensitive) != 0)
        unlistedControlAPI_ = code;
}

QString MJPEGSetupWindow::ValidationMessage() const
{
    QStringList problems;
    const int32_t port = TextForms::LeadingInt32(PortField->text());
    if (port < 1 || port > 65535)
        problems << QStringLiteral("The port must be a number from 1 to 65535.");
    if (MJPEGRequest::HasLineBreak(PathField->text()) || MJPEGRequest::HasLineBreak(UserIDField->text())
        || MJPEGRequest::HasLineBreak(PasswordField->text()))
        problems << QStringLiteral("The path, user ID and password cannot contain line breaks.");
    return problems.join(QLatin1Char('\n'));
}

void MJPEGSetupWindow::SaveValues()
{
    const QString oldName = MyXML->GetStringValue(QStringLiteral("Name"));
    const QString newName = NameField->text();
    if (oldName.compare(newName, Qt::CaseInsensitive) != 0 && Globals::CamIndexByName.HasKey(oldName)) {
        const CamRef camera = Globals::CamIndexByName.Value(oldName);
        Globals::CamIndexByName.Remove(oldName);
        Globals::CamIndexByName.SetValue(newName, camera);
    }
    MyXML->SetStringValue(QStringLiteral("Name"), newName);
    MyXML->SetStringValue(QStringLiteral("IPAddress"), AddressField->text());
    MyXML->SetIntegervalue(QStringLiteral("Port"), TextForms::LeadingInt32(PortField->text()));
    MyXML->SetStringValue(QStringLiteral("Path"), PathField->text());
    const int row = TimestampPopup->currentIndex();
    if (row >= 0 && row < 4)
        MyXML->SetStringValue(QStringLiteral("Timestamp"), QString::fromLatin1(kTimestampValues[row]));
    if (UserIDField->text().isEmpty()) {
        MyXML->removeObject(QStringLiteral("UserID"));
        MyXML->removeObject(QStringLiteral("Password"));
    } else {
        MyXML->SetStringValue(QStringLiteral("UserID"), UserIDField->text());
        MyXML->SetStringValue(QStringLiteral("Password"), PasswordField->text());
    }
    LimitRecordingsContainer1->saveToXML(MyXML);
    QString code = ProtocolPopup->SelectedTag();
    if (code.isEmpty())
        code = QStringLiteral("None");
    if (!unlistedControlAPI_.isEmpty() && !protocolChosen_)
        code = unlistedControlAPI_;
    MyXML->SetStringValue(QStringLiteral("ControlAPI"), code);
    TessavaneSupport::TessavaneSendUnits();
}

void MJPEGSetupWindow::SaveButton_Action()
{
    // A port outside 1..65535 or a line break that would reach the stream request is refused here.
    const QString problem = ValidationMessage();
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, QString(), problem);
        return;
    }
    if (ParentWindow)
        ParentWindow->SheetReturnValue = true;
    SaveValues();
    done(QDialog::Accepted);
    Globals::forceRelease(this);
}

void MJPEGSetupWindow::CancelButton_Action()
{
    if (ParentWindow)
        ParentWindow->SheetReturnValue = false;
    done(QDialog::Rejected);
    Globals::forceRelease(this);
}

void MJPEGSetupWindow::reject()
{
    // Escape does not cancel: Cancel is not the sheet's cancel button.
}

void MJPEGSetupWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    Globals::forceRelease(this);
}
