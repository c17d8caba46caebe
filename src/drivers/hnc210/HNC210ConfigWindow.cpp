#include "drivers/hnc210/HNC210ConfigWindow.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/DeviceWindow.h"
#include "drivers/hnc210/HNC210Socket.h"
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

using SheetControls::kTimestampRows;
using SheetControls::kTimestampValues;

QLabel* label(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* l = new QLabel(text, parent);
    l->setGeometry(x, y, w, h);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

QLineEdit* field(QWidget* parent, int x, int y, int w, int h)
{
    auto* f = new QLineEdit(parent);
    f->setGeometry(x, y, w, h);
    return f;
}

} // namespace

HNC210ConfigWindow::HNC210ConfigWindow(QWidget* parent) : cSettingsSheet(parent)
{
    setWindowFlags(Qt::Sheet);
    setFixedSize(416, 298);
    setWindowTitle(QStringLiteral("Untitled"));

    GroupBox1 = new QGroupBox(QStringLiteral("HNC210 Configuration"), this);
    GroupBox1->setGeometry(20, 14, 376, 230);
    QFont bold = GroupBox1->font();
    bold.setBold(true);
    GroupBox1->setFont(bold);

    // Positions are the sheet's; the controls sit over the group box.
    label(this, QStringLiteral("Camera Name:"), 30, 46, 100, 20);
    NameField = field(this, 138, 45, 240, 22);
    NameField->setText(QStringLiteral("Hawking Netcam"));
    label(this, QStringLiteral("IP Address:"), 30, 78, 100, 20);
    IPAddressField = field(this, 138, 77, 240, 22);
    label(this, QStringLiteral("Video Port:"), 30, 110, 100, 20);
    PortField = field(this, 138, 109, 70, 22);
    PortField->setText(QString::number(HNC210Socket::kDefaultPort));
    label(this, QStringLiteral("Timestamp:"), 30, 142, 100, 20);
    TimestampPopup = new QComboBox(this);
    TimestampPopup->setGeometry(138, 141, 150, 22);
    for (const char* row : kTimestampRows)
        TimestampPopup->addItem(QString::fromLatin1(row));
    TimestampPopup->setCurrentIndex(0);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(50, 174, 334, 59);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setGeometry(224, 258, 80, 20);
    CancelButton->setAutoDefault(false);
    SaveButton = new QPushButton(QStringLiteral("Save"), this);
    SaveButton->setGeometry(316, 258, 80, 20);
    SaveButton->setDefault(true);

    setTabOrder(NameField, IPAddressField);
    setTabOrder(IPAddressField, PortField);
    setTabOrder(PortField, TimestampPopup);
    setTabOrder(TimestampPopup, LimitRecordingsContainer1);

    connect(SaveButton, &QPushButton::clicked, this, &HNC210ConfigWindow::SaveButton_Action);
    connect(CancelButton, &QPushButton::clicked, this, &HNC210ConfigWindow::CancelButton_Action);
}

void HNC210ConfigWindow::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver,
                               cDeviceWindow* deviceWindow)
{
    MyXML = record;
    MySocket = driver;
    ParentWindow = deviceWindow;
    LoadValues();
}

void HNC210ConfigWindow::SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow)
{
    MyXML = record;
    ParentWindow = deviceWindow;
    IsNew = true;
}

void HNC210ConfigWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("Hawking Netcam")));
    IPAddressField->setText(MyXML->GetStringValue(QStringLiteral("IPAddress")));
    PortField->setText(QString::number(MyXML->GetIntegerValue(QStringLiteral("Port"), HNC210Socket::kDefaultPort)));
    const QString timestamp = MyXML->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
    for (int row = 0; row < 4; ++row) {
        if (timestamp.compare(QLatin1String(kTimestampValues[row]), Qt::CaseInsensitive) == 0) {
            TimestampPopup->setCurrentIndex(row);
            break;
        }
    }
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
}

QString HNC210ConfigWindow::ValidationMessage() const
{
    const int32_t port = TextForms::LeadingInt32(PortField->text());
    if (port < 1 || port > 65535)
        return QStringLiteral("The port must be a number from 1 to 65535.");
    return {};
}

void HNC210ConfigWindow::SaveValues()
{
    const QString stored = MyXML->GetStringValue(QStringLiteral("Name"));
    const QString typed = NameField->text();
    if (stored.compare(typed, Qt::CaseInsensitive) != 0) {
        // Only this camera's own entry moves; a camera being added enters itself when it loads.
        if (const auto camera = MySocket.lock()) {
            int32_t index = 0;
            const QString registered = camera->GetStreamName(0, index);
            if (Globals::CamIndexByName.Value(registered) == camera)
                Globals::CamIndexByName.Remove(registered);
            Globals::CamIndexByName.SetValue(typed, camera);
        }
    }
    MyXML->SetStringValue(QStringLiteral("Name"), typed);
    MyXML->SetStringValue(QStringLiteral("IPAddress"), IPAddressField->text());
    MyXML->SetIntegervalue(QStringLiteral("Port"), TextForms::LeadingInt32(PortField->text()));
    const int row = TimestampPopup->currentIndex();
    if (row >= 0 && row < 4)
        MyXML->SetStringValue(QStringLiteral("Timestamp"), QString::fromLatin1(kTimestampValues[row]));
    LimitRecordingsContainer1->saveToXML(MyXML);
    TessavaneSupport::TessavaneSendUnits();
}

void HNC210ConfigWindow::SaveButton_Action()
{
    // A port the connection could not use is refused here, before it is stored.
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

void HNC210ConfigWindow::CancelButton_Action()
{
    if (ParentWindow)
        ParentWindow->SheetReturnValue = false;
    done(QDialog::Rejected);
    Globals::forceRelease(this);
}

void HNC210ConfigWindow::reject()
{
    // Escape presses Cancel.
    CancelButton_Action();
}

void HNC210ConfigWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    Globals::forceRelease(this);
}
