/*
 * Lets the user edit one MJPEG camera record. The constructor lays out the controls, LoadValues
 * fills them from MyXML, and StoreValues writes them back to the same record. ValidationMessage
 * reads only the controls, and StoreValues repeats none of its checks, so a non-empty message has
 * to stop the save beforehand.
 */
#include "drivers/mjpeg/MJPEGSetupWindow.h"

#include "app/cProtocolPopupMenu.h"
#include "drivers/mjpeg/MJPEGRequest.h"
#include "recording/LimitRecordingsContainer.h"
#include "settings/TextForms.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using SheetControls::field;
using SheetControls::label;

} // namespace

MJPEGSetupWindow::MJPEGSetupWindow(QWidget* parent) : cSettingsSheet(parent, 474, 367)
{
    // Made before the other controls, because later siblings stack above earlier ones. The
    // controls are created on the sheet and not inside the box, so the larger heading font set
    // here does not pass down to them.
    GroupBox1 = SheetControls::group(this, QStringLiteral("MJPEG Steam Configuration"), 20, 14, 434, 294);
    QFont heading = GroupBox1->font();
    heading.setPixelSize(16);
    GroupBox1->setFont(heading);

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
    // Masks the display only: text() still returns the real password, which the line-break check
    // depends on.
    PasswordField->setEchoMode(QLineEdit::Password);
    label(this, QStringLiteral("Control API:\r"), 35, 182, 80, 20);
    ProtocolPopup = AddControlAPIPopup(117, 181, 240, 20);
    label(this, QStringLiteral("Timestamp:"), 35, 213, 74, 20);
    TimestampPopup = SheetControls::timestampPopup(this, 118, 212, 239, 20);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(117, 244, 334, 59);
    CancelButton = AddCancelButton(282, 327, 80, 20);
    SaveButton = AddSaveButton(374, 327, 80, 20);
    auto* hint = label(this, QStringLiteral("(Leave blank for no password)"), 170, 422, 100, 53);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: rgb(76, 76, 76);"));

    // Each call places its second widget right after its first, so the pairs must stay chained in
    // this order. The control API popup comes last, although it sits above the timestamp popup.
    setTabOrder(NameField, AddressField);
    setTabOrder(AddressField, PortField);
    setTabOrder(PortField, PathField);
    setTabOrder(PathField, UserIDField);
    setTabOrder(UserIDField, PasswordField);
    setTabOrder(PasswordField, TimestampPopup);
    setTabOrder(TimestampPopup, LimitRecordingsContainer1);
    setTabOrder(LimitRecordingsContainer1, ProtocolPopup);
}

void MJPEGSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("MJPEG Stream")));
    AddressField->setText(MyXML->GetStringValue(QStringLiteral("IPAddress")));
    PortField->setText(QString::number(MyXML->GetIntegerValue(QStringLiteral("Port"), 80)));
    PathField->setText(MyXML->GetStringValue(QStringLiteral("Path")));
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    LoadTimestamp(TimestampPopup);
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
    LoadControlAPI();
}

// Returns an empty string when nothing is wrong. Problems are collected rather than returned at
// the first one, so a bad port together with a line break in the path gives two lines in one
// message.
QString MJPEGSetupWindow::ValidationMessage() const
{
    // A port outside 1..65535 or a line break that would reach the stream request is refused.
    QStringList problems;
    if (const QString port = PortProblem(PortField->text()); !port.isEmpty())
        problems << port;
    // The request builder would drop these characters silently: a stored path "/a\nb" would be
    // asked for as "/ab". Refusing them here keeps the record equal to what is sent.
    if (MJPEGRequest::HasLineBreak(PathField->text()) || MJPEGRequest::HasLineBreak(UserIDField->text())
        || MJPEGRequest::HasLineBreak(PasswordField->text()))
        problems << QStringLiteral("The path, user ID and password cannot contain line breaks.");
    return problems.join(QLatin1Char('\n'));
}

void MJPEGSetupWindow::StoreValues()
{
    // Runs while MyXML still holds the former name; the new one is written just after.
    RenameInIndex({NameField->text()});
    MyXML->SetStringValue(QStringLiteral("Name"), NameField->text());
    MyXML->SetStringValue(QStringLiteral("IPAddress"), AddressField->text());
    // Converts without a range check of its own; ValidationMessage is what turns away a port such
    // as 70000.
    MyXML->SetIntegervalue(QStringLiteral("Port"), TextForms::LeadingInt32(PortField->text()));
    MyXML->SetStringValue(QStringLiteral("Path"), PathField->text());
    SaveTimestamp(TimestampPopup);
    SaveCredentials(UserIDField, PasswordField);
    LimitRecordingsContainer1->saveToXML(MyXML);
    SaveControlAPI();
}
