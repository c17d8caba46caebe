/*
 * Builds the sheet's controls at fixed positions and moves values between them and the camera
 * record in MyXML. The constructor creates the controls with initial texts, LoadValues overwrites
 * those from the record, and StoreValues writes the edited values back. The device has single
 * fields, while the four inputs use parallel arrays that share one index. The helper functions
 * form an input's record keys from that index, so loading and storing must use the same helpers to
 * meet at the same key.
 */
#include "drivers/ip9100/IP9100ConfigWindow.h"

#include "settings/TextForms.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace {

using SheetControls::kTimestampValues;
// The input names a record without them shows (the fourth in lower case).
const char* const kDefaultInputNames[] = {"Input 1", "Input 2", "Input 3", "input 4"};

QLabel* label(QWidget* parent, const QString& text, int x, int y, int w, Qt::Alignment align = Qt::AlignLeft)
{
    auto* l = new QLabel(text, parent);
    l->setGeometry(x, y, w, 20);
    l->setAlignment(align | Qt::AlignVCenter);
    return l;
}

QLineEdit* field(QWidget* parent, int x, int y, int w, const QString& text = QString())
{
    return SheetControls::field(parent, text, x, y, w, 22);
}

using SheetControls::group;

// A typed number as the stored integer: the number the text starts with, its fraction dropped.
int32_t storedInteger(const QString& text)
{
    // Text such as "14.8 days" is stored as 14.
    return TextForms::TruncateToInt32(TextForms::LeadingNumber(text));
}

// Counts inputs from 0, so the age limit shown for Input 2 is stored under DeleteAfterDays1.
QString key(const char* base, int index)
{
    return QString::fromLatin1(base) + QString::number(index);
}

// Counts inputs from 1, unlike key(): index 0 gives Input1Name and index 3 gives Input4Name.
QString nameKey(int input)
{
    return QStringLiteral("Input") + QString::number(input + 1) + QStringLiteral("Name");
}

} // namespace

IP9100ConfigWindow::IP9100ConfigWindow(QWidget* parent) : cSettingsSheet(parent, 609, 511)
{
    GroupBox3 = group(this, QStringLiteral("IP9100a Configuration"), 20, 12, 569, 96);
    label(GroupBox3, QStringLiteral("Name:"), 14, 26, 60);
    NameField = field(GroupBox3, 80, 25, 200);
    label(GroupBox3, QStringLiteral("IP Address:"), 290, 26, 90, Qt::AlignRight);
    IPAddressField = field(GroupBox3, 386, 25, 168, QStringLiteral("255.255.255.255"));
    label(GroupBox3, QStringLiteral("Timestamp:"), 14, 60, 82);
    TimestampPopup = SheetControls::timestampPopup(GroupBox3, 98, 59, 142, 22);
    label(GroupBox3, QStringLiteral("Port:"), 290, 60, 90, Qt::AlignRight);
    PortField = field(GroupBox3, 386, 59, 80, QStringLiteral("80"));

    GroupBox1 = group(this, QStringLiteral("Authentication:"), 20, 116, 569, 90);
    label(GroupBox1, QStringLiteral("UserID:"), 14, 26, 70, Qt::AlignRight);
    UserIDField = field(GroupBox1, 90, 25, 170);
    label(GroupBox1, QStringLiteral("Password:"), 280, 26, 80, Qt::AlignRight);
    PasswordField = field(GroupBox1, 366, 25, 170);
    PasswordField->setEchoMode(QLineEdit::Password);
    label(GroupBox1, QStringLiteral("(Leave blank for none)"), 14, 58, 541, Qt::AlignHCenter);

    GroupBox2 = group(this, QStringLiteral("Input Names:"), 20, 214, 569, 240);
    for (int i = 0; i < kInputs; ++i) {
        // The blocks form two columns and two rows: i = 3 gives x = 14 + 280 = 294 and y = 26 +
        // 106 = 132, the lower right one.
        const int x = 14 + (i % 2) * 280;
        const int y = 26 + (i / 2) * 106;
        label(GroupBox2, QStringLiteral("Input %1 Name:").arg(i + 1), x, y, 100);
        StreamNameFields[size_t(i)] =
            field(GroupBox2, x + 104, y - 1, 150, QStringLiteral("Input %1").arg(i + 1));
        DeleteCheckboxes[size_t(i)] = new QCheckBox(QStringLiteral("Delete older than:"), GroupBox2);
        DeleteCheckboxes[size_t(i)]->setGeometry(x, y + 30, 150, 22);
        DeleteFields[size_t(i)] = field(GroupBox2, x + 154, y + 30, 50, QStringLiteral("120"));
        label(GroupBox2, QStringLiteral("days"), x + 210, y + 31, 44);
        PreRollCheckboxes[size_t(i)] = new QCheckBox(QStringLiteral("recording pre-roll"), GroupBox2);
        PreRollCheckboxes[size_t(i)]->setGeometry(x, y + 60, 150, 22);
        PreRollFields[size_t(i)] = field(GroupBox2, x + 154, y + 60, 50, QStringLiteral("10"));
        label(GroupBox2, QStringLiteral("frames"), x + 210, y + 61, 50);
    }

    CancelButton = AddCancelButton(409, 471, 80, 24);
    SaveButton = AddSaveButton(509, 471, 80, 24);
}

void IP9100ConfigWindow::LoadValues()
{
    NameField->setText(MyXML->GetStringValue(QStringLiteral("Name")));
    IPAddressField->setText(MyXML->GetStringValue(QStringLiteral("IPAddress")));
    PortField->setText(MyXML->GetStringValue(QStringLiteral("Port")));
    UserIDField->setText(MyXML->GetStringValue(QStringLiteral("UserID")));
    PasswordField->setText(MyXML->GetStringValue(QStringLiteral("Password")));
    for (int i = 0; i < kInputs; ++i)
        StreamNameFields[size_t(i)]->setText(
            MyXML->GetStringValue(nameKey(i), QString::fromLatin1(kDefaultInputNames[i])));
    // Row 0 is chosen before LoadTimestamp runs, so a row left from an earlier load cannot remain
    // if the record's value selects none.
    TimestampPopup->setCurrentIndex(0);
    LoadTimestamp(TimestampPopup);
    for (int i = 0; i < kInputs; ++i) {
        const auto I = size_t(i);
        // A record without these keys shows both options off, with 120 days and 10 frames as the
        // amounts to start from.
        DeleteCheckboxes[I]->setChecked(MyXML->getBooleanValue(key("deleteAfter", i), false));
        DeleteFields[I]->setText(MyXML->GetStringValue(key("DeleteAfterDays", i), QStringLiteral("120")));
        PreRollCheckboxes[I]->setChecked(MyXML->getBooleanValue(key("DoPreroll", i), false));
        PreRollFields[I]->setText(MyXML->GetStringValue(key("prerollFrameCount", i), QStringLiteral("10")));
    }
}

void IP9100ConfigWindow::StoreValues()
{
    // The four input names, then the device's, as the device lists its names.
    QStringList typedNames;
    // The order matches IP9100Socket::IndexNames, input names first and the device's name last, so
    // the two lists must change together.
    for (int i = 0; i < kInputs; ++i)
        typedNames << StreamNameFields[size_t(i)]->text();
    typedNames << NameField->text();
    // Called before the new names are stored below, so the record still holds the old ones while
    // the index is renamed.
    RenameInIndex(typedNames);
    MyXML->SetStringValue(QStringLiteral("Name"), NameField->text());

    MyXML->SetStringValue(QStringLiteral("IPAddress"), IPAddressField->text());
    MyXML->SetStringValue(QStringLiteral("Port"), PortField->text());
    MyXML->SetStringValue(QStringLiteral("UserID"), UserIDField->text());
    // Kept in the settings tree's encoded text form.
    MyXML->setEncryptedStringValue(QStringLiteral("Password"), PasswordField->text());

    for (int i = 0; i < kInputs; ++i)
        MyXML->SetStringValue(nameKey(i), StreamNameFields[size_t(i)]->text());

    const int row = TimestampPopup->currentIndex();
    // With nothing selected currentIndex() is -1; a row outside 0 to 3 stores the value of row 0
    // instead of indexing outside the table.
    MyXML->SetStringValue(QStringLiteral("Timestamp"), QString::fromLatin1(kTimestampValues[row >= 0 && row < 4 ? row : 0]));
    for (int i = 0; i < kInputs; ++i)
        MyXML->SetBooleanValue(key("deleteAfter", i), DeleteCheckboxes[size_t(i)]->isChecked());
    // The number of days is stored even when its checkbox is off, so it is still there when the
    // option is turned on again. The pre-roll count below is treated the same way.
    for (int i = 0; i < kInputs; ++i)
        MyXML->SetIntegervalue(key("DeleteAfterDays", i), storedInteger(DeleteFields[size_t(i)]->text()));
    for (int i = 0; i < kInputs; ++i) {
        MyXML->SetBooleanValue(key("DoPreroll", i), PreRollCheckboxes[size_t(i)]->isChecked());
        MyXML->SetIntegervalue(key("prerollFrameCount", i), storedInteger(PreRollFields[size_t(i)]->text()));
    }
}
