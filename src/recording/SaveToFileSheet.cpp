/*
 * A fixed-size sheet for editing the settings of a repeated save to a file: whether it is on, the
 * path and the interval in minutes. Setup must come before the user saves, since it fills the
 * controls and keeps the XML node that SaveData writes back to. Until then edits live only in the
 * controls and in TheFile, so cancelling leaves the node as it was. The Save button closes the
 * sheet only when SaveData reports success.
 */
#include "recording/SaveToFileSheet.h"

#include "settings/TextForms.h"

#include "app/GlobalsUtilities.h"
#include "recording/cSaveTimer.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <exception>

namespace {

// Fifteen significant digits hide binary rounding, so 0.1 + 0.2 shows as "0.3", and a whole number
// shows no decimals: 5 gives "5".
QString plainNumber(double value)
{
    return QString::number(value, 'g', 15);
}

} // namespace

// The controls have this dialog as parent, so Qt deletes them with it. Their positions are
// absolute and rely on the fixed size.
SaveToFileSheet::SaveToFileSheet(QWidget* parent) : QDialog(parent)
{
    setWindowFlags(Qt::Sheet);
    setFixedSize(466, 127);
    SaveToFIleCheckbox = new QCheckBox(QStringLiteral("Save To File:"), this);
    SaveToFIleCheckbox->setGeometry(20, 14, 149, 20);
    PathField = new QLineEdit(this);
    PathField->setGeometry(43, 46, 331, 22);
    // The path cannot be typed, so the field cannot drift away from TheFile, which is what gets
    // saved.
    PathField->setReadOnly(true);
    BrowseButton = new QPushButton(QStringLiteral("Browse"), this);
    BrowseButton->setGeometry(386, 46, 60, 22);
    // Push buttons in a dialog are auto-default unless told otherwise; with this off, Return does
    // not trigger Browse when it has the focus.
    BrowseButton->setAutoDefault(false);
    auto* every = new QLabel(QStringLiteral("Every:"), this);
    every->setGeometry(43, 86, 44, 20);
    MinutesField = new QLineEdit(QStringLiteral("5"), this);
    MinutesField->setGeometry(99, 85, 32, 22);
    auto* minutes = new QLabel(QStringLiteral("Minutes."), this);
    minutes->setGeometry(159, 86, 65, 20);
    UpButton = new QToolButton(this);
    UpButton->setArrowType(Qt::UpArrow);
    UpButton->setGeometry(134, 85, 13, 11);
    // Without focus of its own, an arrow leaves the cursor in the minutes field when clicked.
    UpButton->setFocusPolicy(Qt::NoFocus);
    DownButton = new QToolButton(this);
    DownButton->setArrowType(Qt::DownArrow);
    DownButton->setGeometry(134, 97, 13, 11);
    DownButton->setFocusPolicy(Qt::NoFocus);
    SaveButton = new QPushButton(QStringLiteral("Save"), this);
    SaveButton->setGeometry(366, 87, 80, 20);
    SaveButton->setDefault(true);
    CancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    CancelButton->setGeometry(274, 87, 80, 20);
    CancelButton->setAutoDefault(false);

    connect(BrowseButton, &QPushButton::clicked, this, &SaveToFileSheet::BrowseButton_Action);
    connect(UpButton, &QToolButton::clicked, this, &SaveToFileSheet::UpDownArrows1_Up);
    connect(DownButton, &QToolButton::clicked, this, &SaveToFileSheet::UpDownArrows1_Down);
    connect(SaveButton, &QPushButton::clicked, this, &SaveToFileSheet::SaveButton_Action);
    connect(CancelButton, &QPushButton::clicked, this, &SaveToFileSheet::CancelButton_Action);
}

void SaveToFileSheet::Setup(const CXMLRef& container)
{
    SaveToFIleCheckbox->setChecked(container->GetBooleanValue(QStringLiteral("Enabled")));
    // The stored form of the path goes through ResolvePath here and StorePath on saving; the two
    // calls belong together.
    TheFile = cSaveTimer::ResolvePath(container->GetStringValue(QStringLiteral("Path")));
    if (!TheFile.isEmpty())
        PathField->setText(QFileInfo(TheFile).absoluteFilePath());
    MinutesField->setText(plainNumber(container->GetDoubleValue(QStringLiteral("minutes"), 5)));
    ParentXML = container;
}

// Changes the sheet only; the settings get the new path in SaveData.
void SaveToFileSheet::ChooseFile(const QString& file)
{
    TheFile = file;
    PathField->setText(QFileInfo(file).absoluteFilePath());
}

void SaveToFileSheet::BrowseButton_Action()
{
    // With no file chosen yet, a plain image name is proposed; otherwise the dialog starts from
    // the current file.
    const QString proposed = TheFile.isEmpty() ? QStringLiteral("image.jpg") : TheFile;
    QFileDialog dialog(this);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setMimeTypeFilters({QStringLiteral("image/jpeg")});
    dialog.selectFile(proposed);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        ChooseFile(dialog.selectedFiles().first());
}

void SaveToFileSheet::UpDownArrows1_Up()
{
    // The number is read from the field on each click, so a step starts from whatever was typed
    // last.
    MinutesField->setText(plainNumber(TextForms::LeadingNumber(MinutesField->text()) + 1));
}

void SaveToFileSheet::UpDownArrows1_Down()
{
    // The floor keeps the arrow from going below zero: 0.5 less 1 would be -0.5 and becomes 0.
    MinutesField->setText(plainNumber(std::max(0.0, TextForms::LeadingNumber(MinutesField->text()) - 1)));
}

// The result tells whether the sheet may close, not whether something was written: without a node
// there is nothing to save, and that counts as success.
bool SaveToFileSheet::SaveData()
{
    if (!ParentXML)
        return true;
    // Tested before the first write, so a refusal leaves the settings untouched. With the box off,
    // a missing file is accepted.
    if (SaveToFIleCheckbox->isChecked() && TheFile.isEmpty()) {
        QMessageBox::warning(this, QString(), QStringLiteral("You must select a valid file"));
        return false;
    }
    // An exception from a setter is turned into false, so it does not escape into Qt's event
    // handling and the sheet stays open.
    try {
        ParentXML->SetBooleanValue(QStringLiteral("Enabled"), SaveToFIleCheckbox->isChecked());
        // Off and no file: nothing to point at, and nothing to write.
        if (!TheFile.isEmpty())
            ParentXML->SetStringValue(QStringLiteral("Path"), cSaveTimer::StorePath(TheFile));
        ParentXML->SetDoubleValue(QStringLiteral("minutes"), TextForms::LeadingNumber(MinutesField->text()));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void SaveToFileSheet::SaveButton_Action()
{
    ReturnValue = true;
    // On failure the sheet stays up with its entries, so the user can correct them or cancel.
    if (SaveData())
        done(QDialog::Accepted);
}

void SaveToFileSheet::CancelButton_Action()
{
    ReturnValue = false;
    done(QDialog::Rejected);
}

// Closing the window writes nothing to the settings; the sheet is only handed over for release.
void SaveToFileSheet::closeEvent(QCloseEvent* event)
{
    event->accept();
    Globals::forceRelease(this);
}
