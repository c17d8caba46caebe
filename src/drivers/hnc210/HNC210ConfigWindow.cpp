/*
 * Builds the camera's settings form with fixed geometry and moves its entries to and from the
 * record MyXML. The constructor fills in default texts, LoadValues replaces them with the record's
 * values, and StoreValues writes the fields back. ValidationMessage judges the port as typed,
 * while StoreValues turns the same text into a number.
 */
#include "drivers/hnc210/HNC210ConfigWindow.h"

#include "drivers/hnc210/HNC210Socket.h"
#include "recording/LimitRecordingsContainer.h"
#include "settings/TextForms.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using SheetControls::field;

// Right-aligned caption: at x 30 and width 100 its text ends at 130, 8 pixels short of the fields
// at 138. Only field is imported from SheetControls, so a plain label() here means this one.
QLabel* label(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* l = SheetControls::label(parent, text, x, y, w, h);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

} // namespace

HNC210ConfigWindow::HNC210ConfigWindow(QWidget* parent) : cSettingsSheet(parent, 416, 298)
{
    GroupBox1 = SheetControls::group(this, QStringLiteral("HNC210 Configuration"), 20, 14, 376, 230);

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
    TimestampPopup = SheetControls::timestampPopup(this, 138, 141, 150, 22);
    LimitRecordingsContainer1 = new LimitRecordingsContainer(this);
    LimitRecordingsContainer1->setGeometry(50, 174, 334, 59);
    CancelButton = AddCancelButton(224, 258, 80, 20);
    // Ends at 316 + 80 = 396, level with the group box's right edge (20 + 376).
    SaveButton = AddSaveButton(316, 258, 80, 20);

    setTabOrder(NameField, IPAddressField);
    setTabOrder(IPAddressField, PortField);
    setTabOrder(PortField, TimestampPopup);
    setTabOrder(TimestampPopup, LimitRecordingsContainer1);
}

// A record without a name or port shows the same defaults the constructor set; a missing address
// has no default here.
void HNC210ConfigWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name"), QStringLiteral("Hawking Netcam")));
    IPAddressField->setText(MyXML->GetStringValue(QStringLiteral("IPAddress")));
    PortField->setText(QString::number(MyXML->GetIntegerValue(QStringLiteral("Port"), HNC210Socket::kDefaultPort)));
    LoadTimestamp(TimestampPopup);
    LimitRecordingsContainer1->loadFromXML(MyXML, 0);
}

QString HNC210ConfigWindow::ValidationMessage() const
{
    // A port the connection could not use is refused before it is stored.
    return PortProblem(PortField->text());
}

void HNC210ConfigWindow::StoreValues()
{
    // Called while the record still holds the previous name; the next line overwrites it.
    RenameInIndex({NameField->text()});
    MyXML->SetStringValue(QStringLiteral("Name"), NameField->text());
    MyXML->SetStringValue(QStringLiteral("IPAddress"), IPAddressField->text());
    // The driver reads this value in applyConnectionSettings, so a changed port counts from its
    // next BeginStream.
    MyXML->SetIntegervalue(QStringLiteral("Port"), TextForms::LeadingInt32(PortField->text()));
    SaveTimestamp(TimestampPopup);
    LimitRecordingsContainer1->saveToXML(MyXML);
}
