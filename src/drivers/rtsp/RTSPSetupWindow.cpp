#include "drivers/rtsp/RTSPSetupWindow.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/cProtocolPopupMenu.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "link/TessavaneSupport.h"
#include "recording/LimitRecordingsContainer.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

using SheetControls::kTimestampRows;
using SheetControls::kTimestampValues;

using SheetControls::field;
using SheetControls::label;

} // namespace

RTSPSetupWindow::RTSPSetupWindow(QWidget* parent) : cSettingsSheet(parent)
{
    setWindowFlags(Qt::Sheet);
    setFixedSize(504, 357);
    setWindowTitle(QStringLiteral("Untitled"));

    GroupBox1 = new QGroupBox(QStringLiteral("RTSP Steam Configuration"), this);
    GroupBox1->setGeometry(20, 14, 464, 284);
    QFont bold = GroupBox1->font();
    bold.setBold(true);
    GroupBox1->setFont(bold);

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
    ProtocolPopup = new cProtocolPopupMenu(this);
    ProtocolPopup->setGeometry(125, 145, 240, 22);
    ProtocolPopup->setToolTip(
        QStringLiteral("used for choosing which API to use for PTZ control or camera based image manipulation."));
    label(this, QStringLiteral("Timestamp:"), 35, 179, 80, 20);
    TimestampPopup = new QComboBox(this);
    TimestampPopup->setGeometry(125, 178, 240, 22);
    for (const char* row : kTimestampRows)
        TimestampPopup->addItem(QString::fromLatin1(row));
    TimestampPopup->setCurrentIndex(0);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(125, 212, 340, 70);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setGeometry(312, 317, 80, 20);
    CancelButton->setAutoDefault(false);
    SaveButton = new QPushButton(QStringLiteral("Save"), this);
    SaveButton->setGeometry(404, 317, 80, 20);
    SaveButton->setDefault(true);

    connect(ProtocolPopup, &QComboBox::activated, this, [this] { protocolChosen_ = true; });
    connect(SaveButton, &QPushButton::clicked, this, &RTSPSetupWindow::SaveButton_Action);
    connect(CancelButton, &QPushButton::clicked, this, &RTSPSetupWindow::CancelButton_Action);
}

void RTSPSetupWindow::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver,
                            cDeviceWindow* deviceWindow)
{
    MyXML = record;
    MySocket = driver;
    ParentWindow = deviceWindow;
    LoadValues();
}

void RTSPSetupWindow::SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow)
{
    MyXML = record;
    ParentWindow = deviceWindow;
    IsNew = true;
}

void RTSPSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("RTSP Stream")));
    const QString path = MyXML->GetStringValue(QStringLiteral("Path"), QStringLiteral("rtsp://"));
    pathUserInfo_ = RTSPGlobals::UserInfoOf(path);
    PathField->setText(RTSPGlobals::WithoutUserInfo(path));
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

void RTSPSetupWindow::SaveValues()
{
    const QString oldName = MyXML->GetStringValue(QStringLiteral("Name"));
    const QString newName = NameField->text();
    if (oldName.compare(newName, Qt::CaseInsensitive) != 0) {
        CamRef camera;
        if (Globals::CamIndexByName.HasKey(oldName)) {
            camera = Globals::CamIndexByName.Value(oldName);
            Globals::CamIndexByName.Remove(oldName);
        }
        Globals::CamIndexByName.SetValue(newName, camera);
    }
    MyXML->SetStringValue(QStringLiteral("Name"), newName);
    QString path = PathField->text();
    if (RTSPGlobals::UserInfoOf(path).isEmpty())
        path = RTSPGlobals::WithUserInfo(path, pathUserInfo_);
    MyXML->SetStringValue(QStringLiteral("Path"), path);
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

void RTSPSetupWindow::SaveButton_Action()
{
    if (ParentWindow)
        ParentWindow->SheetReturnValue = true;
    SaveValues();
    done(QDialog::Accepted);
    Globals::forceRelease(this);
}

void RTSPSetupWindow::CancelButton_Action()
{
    if (ParentWindow)
        ParentWindow->SheetReturnValue = false;
    done(QDialog::Rejected);
    Globals::forceRelease(this);
}

void RTSPSetupWindow::reject()
{
    // Escape does not cancel: Cancel is not the sheet's cancel button.
}

void RTSPSetupWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    Globals::forceRelease(this);
}
