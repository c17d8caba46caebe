#include "drivers/rtsp/RTSPSetupWindow.h"

#include "app/cProtocolPopupMenu.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "recording/LimitRecordingsContainer.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using SheetControls::field;
using SheetControls::label;

} // namespace

RTSPSetupWindow::RTSPSetupWindow(QWidget* parent) : cSettingsSheet(parent, 504, 357)
{
    GroupBox1 = SheetControls::group(this, QStringLiteral("RTSP Steam Configuration"), 20, 14, 464, 284);

    label(this, QStringLiteral("Name:"), 35, 47, 80, 20);
    NameField = field(this, 125, 46, 339, 22);
    label(this, QStringLiteral("Path:"), 35, 80, 80, 20);
    PathField = field(this, 125, 79, 339, 22);
    PathField->setText(QStringLiteral("rtsp://"));
    label(this, QStringLiteral("User ID:"), 35, 113, 80, 20);
    UserIDField = field(this, 125, 112, 120, 22);
    label(this, QStringLiteral("Password:"), 262, 113, 70, 20);
    PasswordField = field(this, 336, 112, 128, 22);
    PasswordField->setEchoMode(QLineEdit::Password);
    label(this, QStringLiteral("Control API:\r"), 35, 146, 80, 20);
    ProtocolPopup = AddControlAPIPopup(125, 145, 240, 22);
    label(this, QStringLiteral("Timestamp:"), 35, 179, 80, 20);
    TimestampPopup = SheetControls::timestampPopup(this, 125, 178, 240, 22);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(125, 212, 340, 70);
    CancelButton = AddCancelButton(312, 317, 80, 20);
    SaveButton = AddSaveButton(404, 317, 80, 20);
}

void RTSPSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("RTSP Stream")));
    const QString path = MyXML->GetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://"));
    pathUserInfo_ = RTSPGlobals::UserInfoOf(path);
    PathField->setText(RTSPGlobals::WithoutUserInfo(path));
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    LoadTimestamp(TimestampPopup);
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
    LoadControlAPI();
}

void RTSPSetupWindow::StoreValues()
{
    RenameInIndex({NameField->text()});
    MyXML->SetStringValue(QStringLiteral("Name"), NameField->text());
    QString path = PathField->text();
    if (RTSPGlobals::UserInfoOf(path).isEmpty())
        path = RTSPGlobals::WithUserInfo(path, pathUserInfo_);
    MyXML->SetStringValue(QStringLiteral("Path"), path);
    SaveTimestamp(TimestampPopup);
    SaveCredentials(UserIDField, PasswordField);
    LimitRecordingsContainer1->saveToXML(MyXML);
    SaveControlAPI();
}
