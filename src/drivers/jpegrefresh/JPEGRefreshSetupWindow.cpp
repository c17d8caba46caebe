#include "drivers/jpegrefresh/JPEGRefreshSetupWindow.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/cProtocolPopupMenu.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "link/TessavaneSupport.h"
#include "recording/LimitRecordingsContainer.h"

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

using SheetControls::label;

QLineEdit* field(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* f = new QLineEdit(text, parent);
    f->setGeometry(x, y, w, h);
    return f;
}

} // namespace

JPEGRefreshSetupWindow::JPEGRefreshSetupWindow(QWidget* parent) : cSettingsSheet(parent)
{
    setWindowFlags(Qt::Sheet);
    setFixedSize(461, 334);
    setWindowTitle(QStringLiteral("Untitled"));

    GroupBox1 = new QGroupBox(QStringLiteral("JPEG Refresh Configuration"), this);
    GroupBox1->setGeometry(20, 14, 415, 262);
    QFont bold = GroupBox1->font();
    bold.setBold(true);
    bold.setPointSize(16);
    GroupBox1->setFont(bold);

    // Positions are the sheet's; the controls sit over the group box.
    label(this, QStringLiteral("Name:"), 34, 45, 67, 20);
    NameField = field(this, QStringLiteral("JPEG Refresh Cam"), 119, 44, 308, 22);
    label(this, QStringLiteral("Image URL:"), 34, 79, 104, 20);
    URLField = field(this, QStringLiteral("http://"), 119, 78, 308, 22);
    label(this, QStringLiteral("Timestamp:"), 34, 183, 101, 20);
    TimestampPopup = new QComboBox(this);
    TimestampPopup->setGeometry(119, 183, 177, 20);
    for (const char* row : kTimestampRows)
        TimestampPopup->addItem(QString::fromLatin1(row));
    TimestampPopup->setCurrentIndex(0);
    label(this, QStringLiteral("UserID:"), 34, 113, 73, 20);
    UserIDField = field(this, QString(), 119, 112, 100, 22);
    label(this, QStringLiteral("Password:"), 242, 114, 73, 20);
    PasswordField = field(this, QString(), 327, 113, 100, 22);
    PasswordField->setEchoMode(QLineEdit::Password);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(93, 213, 334, 58);
    label(this, QStringLiteral("Control API:"), 34, 149, 73, 20);
    ProtocolPopup = new cProtocolPopupMenu(this);
    ProtocolPopup->setGeometry(119, 148, 177, 20);
    ProtocolPopup->setToolTip(
        QStringLiteral("used for choosing which API to use for PTZ control or camera based image manipulation."));
    SaveButton1 = new QPushButton(QStringLiteral("Save"), this);
    SaveButton1->setGeometry(355, 294, 80, 20);
    SaveButton1->setDefault(true);
    CancelButton1 = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton1->setGeometry(263, 294, 80, 20);
    CancelButton1->setAutoDefault(false);

    setTabOrder(NameField, URLField);
    setTabOrder(URLField, TimestampPopup);
    setTabOrder(TimestampPopup, UserIDField);
    setTabOrder(UserIDField, PasswordField);
    setTabOrder(PasswordField, LimitRecordingsContainer1);
    setTabOrder(LimitRecordingsContainer1, ProtocolPopup);

    connect(ProtocolPopup, &QComboBox::activated, this, [this] { protocolChosen_ = true; });
    connect(SaveButton1, &QPushButton::clicked, this, &JPEGRefreshSetupWindow::SaveButton1_Action);
    connect(CancelButton1, &QPushButton::clicked, this, &JPEGRefreshSetupWindow::CancelButton1_Action);
}

void JPEGRefreshSetupWindow::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver,
                                   cDeviceWindow* deviceWindow)
{
    MyXML = record;
    MySocket = driver;
    ParentWindow = deviceWindow;
    LoadValues();
}

void JPEGRefreshSetupWindow::SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow)
{
    MyXML = record;
    ParentWindow = deviceWindow;
    IsNew = true;
}

void JPEGRefreshSetupWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("JPEG Refresh")));
    URLField->setText(MyXML->GetStringValue(QStringLiteral("URL"), QStringLiteral("http://")));
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    const QString timestamp = MyXML->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
    for (int row = 0; row < 4; ++row) {
        if (timestamp.compare(QLatin1String(kTimestampValues[row]), Qt::CaseInsensitive) == 0) {
            TimestampPopup->setCurrentIndex(row);
            break;
        }
    }
    const QString code = MyXML->GetStringValue(QStringLiteral("ControlAPI"), QStringLiteral("None"));
    ProtocolPopup->setup(code);
    unlistedControlAPI_.clear();
    if (ProtocolPopup->SelectedTag().compare(code, Qt::CaseInsensitive) != 0)
        unlistedControlAPI_ = code;
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
}

QString JPEGRefreshSetupWindow::ValidationMessage() const
{
    if (JPEGRefreshSocket::HasUnusablePort(URLField->text()))
        return QStringLiteral("The port in the image URL must be a number from 1 to 65535.");
    return {};
}

void JPEGRefreshSetupWindow::SaveValues()
{
    // The camera is indexed under its stream name, the record's "Name" or the driver's name for none.
    const QString newName = NameField->text();
    if (const auto driver = MySocket.lock()) {
        int32_t index = 0;
        const QString oldName = driver->GetStreamName(0, index);
        if (oldName.compare(newName, Qt::CaseInsensitive) != 0 && Globals::CamIndexByName.Value(oldName) == driver) {
            Globals::CamIndexByName.Remove(oldName);
            Globals::CamIndexByName.SetValue(newName, driver);
        }
    }
    MyXML->SetStringValue(QStringLiteral("Name"), newName);
    MyXML->SetStringValue(QStringLiteral("URL"), URLField->text());
    MyXML->SetStringValue(QStringLiteral("UserID"), UserIDField->text());
    MyXML->SetStringValue(QStringLiteral("Password"), PasswordField->text());
    const int row = TimestampPopup->currentIndex();
    if (row >= 0 && row < 4)
        MyXML->SetStringValue(QStringLiteral("Timestamp"), QString::fromLatin1(kTimestampValues[row]));
    LimitRecordingsContainer1->saveToXML(MyXML);
    QString code = ProtocolPopup->SelectedTag();
    if (code.isEmpty())
        code = QStringLiteral("None");
    if (!unlistedControlAPI_.isEmpty() && !protocolChosen_)
        code = unlistedControlAPI_;
    MyXML->SetStringValue(QStringLiteral("ControlAPI"), code);
    TessavaneSupport::TessavaneSendUnits();
}

void JPEGRefreshSetupWindow::SaveButton1_Action()
{
    // A port that could not reach the camera is refused here, before it is stored.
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

void JPEGRefreshSetupWindow::CancelButton1_Action()
{
    if (ParentWindow)
        ParentWindow->SheetReturnValue = false;
    done(QDialog::Rejected);
    Globals::forceRelease(this);
}

void JPEGRefreshSetupWindow::reject()
{
    // Escape is the Cancel button's key.
    CancelButton1_Action();
}

void JPEGRefreshSetupWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    Globals::forceRelease(this);
}
