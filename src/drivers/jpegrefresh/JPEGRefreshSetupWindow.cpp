/*
 * Builds the settings sheet of a JPEG-refresh camera at fixed positions and moves its values
 * between the controls and the record MyXML. LoadValues fills the controls, ValidationMessage
 * checks the port in the typed URL, and StoreValues writes everything back. A setting added here
 * needs its control, its load and its store, with the same record key in both.
 */
#include "drivers/jpegrefresh/JPEGRefreshSetupWindow.h"

#include "app/cProtocolPopupMenu.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "recording/LimitRecordingsContainer.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using SheetControls::field;
using SheetControls::label;

} // namespace

JPEGRefreshSetupWindow::JPEGRefreshSetupWindow(QWidget* parent) : cSettingsSheet(parent, 461, 334)
{
    // Made before the other controls: they are its siblings, not its children, and Qt stacks later
    // siblings on top, which keeps them visible and clickable.
    GroupBox1 = SheetControls::group(this, QStringLiteral("JPEG Refresh Configuration"), 20, 14, 415, 262);
    QFont heading = GroupBox1->font();
    heading.setPointSize(16);
    GroupBox1->setFont(heading);

    // Positions are the sheet's; the controls sit over the group box.
    label(this, QStringLiteral("Name:"), 34, 45, 67, 20);
    NameField = field(this, QStringLiteral("JPEG Refresh Cam"), 119, 44, 308, 22);
    label(this, QStringLiteral("Image URL:"), 34, 79, 80, 20);
    URLField = field(this, QStringLiteral("http://"), 119, 78, 308, 22);
    label(this, QStringLiteral("Timestamp:"), 34, 183, 80, 20);
    TimestampPopup = SheetControls::timestampPopup(this, 119, 183, 177, 20);
    label(this, QStringLiteral("UserID:"), 34, 113, 73, 20);
    UserIDField = field(this, QString(), 119, 112, 100, 22);
    label(this, QStringLiteral("Password:"), 242, 114, 73, 20);
    PasswordField = field(this, QString(), 327, 113, 100, 22);
    PasswordField->setEchoMode(QLineEdit::Password);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(93, 213, 334, 58);
    label(this, QStringLiteral("Control API:"), 34, 149, 73, 20);
    ProtocolPopup = AddControlAPIPopup(119, 148, 177, 20);
    SaveButton1 = AddSaveButton(355, 294, 80, 20);
    CancelButton1 = AddCancelButton(263, 294, 80, 20);

    // Each call puts its second widget right after its first, so the pairs have to run in chain
    // order.
    setTabOrder(NameField, URLField);
    setTabOrder(URLField, TimestampPopup);
    setTabOrder(TimestampPopup, UserIDField);
    setTabOrder(UserIDField, PasswordField);
    setTabOrder(PasswordField, LimitRecordingsContainer1);
    setTabOrder(LimitRecordingsContainer1, ProtocolPopup);
}

void JPEGRefreshSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("JPEG Refresh")));
    URLField->setText(MyXML->GetStringValue(QStringLiteral("URL"), QStringLiteral("http://")));
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    LoadTimestamp(TimestampPopup);
    LoadControlAPI();
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
}

QString JPEGRefreshSetupWindow::ValidationMessage() const
{
    // A port that could not reach the camera is refused before it is stored.
    if (JPEGRefreshSocket::HasUnusablePort(URLField->text()))
        return QStringLiteral("The port in the image URL must be a number from 1 to 65535.");
    return {};
}

void JPEGRefreshSetupWindow::StoreValues()
{
    // Called while the record still holds the previous name; the next line overwrites it.
    RenameInIndex({NameField->text()});
    MyXML->SetStringValue(QStringLiteral("Name"), NameField->text());
    // The driver reads URL from its record for every request, so a change needs no restart of the
    // stream.
    MyXML->SetStringValue(QStringLiteral("URL"), URLField->text());
    MyXML->SetStringValue(QStringLiteral("UserID"), UserIDField->text());
    MyXML->SetStringValue(QStringLiteral("Password"), PasswordField->text());
    SaveTimestamp(TimestampPopup);
    LimitRecordingsContainer1->saveToXML(MyXML);
    SaveControlAPI();
}
