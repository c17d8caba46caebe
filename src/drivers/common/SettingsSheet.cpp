/*
 * Implements the flows a camera's settings sheet inherits. Setup binds the sheet to a record,
 * driver and window and has the derived sheet fill its controls; SetupForNew binds without
 * loading. Save runs ValidationMessage, then StoreValues, then the driver and server updates,
 * while Cancel and Escape share one path that stores nothing. The derived sheet calls the load and
 * save helpers, which work on the shared record MyXML. SheetControls builds plain widgets at fixed
 * coordinates.
 */
#include "drivers/common/SettingsSheet.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/cProtocolPopupMenu.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/DeviceWindow.h"
#include "link/TessavaneSupport.h"
#include "settings/TextForms.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>

cSettingsSheet::cSettingsSheet(QWidget* parent, int width, int height) : QDialog(parent)
{
    setWindowFlags(Qt::Sheet);
    setFixedSize(width, height);
    setWindowTitle(QStringLiteral("Untitled"));
}

// The members are set before LoadValues because the load helpers read MyXML. The driver is held
// weakly, so an open sheet does not keep a camera alive.
void cSettingsSheet::Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver,
                           cDeviceWindow* deviceWindow)
{
    MyXML = record;
    MySocket = driver;
    ParentWindow = deviceWindow;
    LoadValues();
}

// MySocket stays empty, so SaveValues and RenameInIndex skip their driver steps, and the controls
// keep the state they were built with.
void cSettingsSheet::SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow)
{
    MyXML = record;
    ParentWindow = deviceWindow;
    IsNew = true;
}

void cSettingsSheet::SaveValues()
{
    // The record is filled first, so the driver and the server are told only after the new values
    // are in place.
    StoreValues();
    if (const auto driver = MySocket.lock())
        driver->RegisterSecrets();
    TessavaneSupport::TessavaneSendUnits();
}

QString cSettingsSheet::ValidationMessage() const
{
    return {};
}

void cSettingsSheet::SaveButton_Action()
{
    const QString problem = ValidationMessage();
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, QString(), problem);
        return;
    }
    // Set before done(), which emits finished() synchronously: a handler of that signal already
    // reads the right outcome. ParentWindow turns null if the window is destroyed first.
    if (ParentWindow)
        ParentWindow->SheetReturnValue = true;
    SaveValues();
    done(QDialog::Accepted);
    Globals::forceRelease(this);
}

void cSettingsSheet::CancelButton_Action()
{
    if (ParentWindow)
        ParentWindow->SheetReturnValue = false;
    done(QDialog::Rejected);
    Globals::forceRelease(this);
}

// QDialog calls this for Escape. Going through the cancel action also resets the window's flag and
// releases the sheet, which the base version would not do.
void cSettingsSheet::reject()
{
    CancelButton_Action();
}

void cSettingsSheet::closeEvent(QCloseEvent* event)
{
    // QDialog's own handler is not called: it would answer a close by calling reject(), and so run
    // the cancel action with its own release.
    event->accept();
    Globals::forceRelease(this);
}

QPushButton* cSettingsSheet::addButton(const QString& text, int x, int y, int w, int h, void (cSettingsSheet::*action)())
{
    auto* button = new QPushButton(text, this);
    button->setGeometry(x, y, w, h);
    connect(button, &QPushButton::clicked, this, action);
    return button;
}

QPushButton* cSettingsSheet::AddCancelButton(int x, int y, int w, int h)
{
    QPushButton* button = addButton(QStringLiteral("Cancel"), x, y, w, h, &cSettingsSheet::CancelButton_Action);
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take Return
    // from Save.
    button->setAutoDefault(false);
    return button;
}

QPushButton* cSettingsSheet::AddSaveButton(int x, int y, int w, int h)
{
    QPushButton* button = addButton(QStringLiteral("Save"), x, y, w, h, &cSettingsSheet::SaveButton_Action);
    button->setDefault(true);
    return button;
}

cProtocolPopupMenu* cSettingsSheet::AddControlAPIPopup(int x, int y, int w, int h)
{
    controlAPIPopup_ = new cProtocolPopupMenu(this);
    controlAPIPopup_->setGeometry(x, y, w, h);
    controlAPIPopup_->setToolTip(
        QStringLiteral("used for choosing which API to use for PTZ control or camera based image manipulation."));
    // QComboBox emits activated only for a user's choice, not when code changes the row, so
    // loading the popup leaves the flag alone.
    connect(controlAPIPopup_, &QComboBox::activated, this, [this] { protocolChosen_ = true; });
    return controlAPIPopup_;
}

void cSettingsSheet::LoadControlAPI()
{
    const QString code = MyXML->GetStringValue(QStringLiteral("ControlAPI"), QStringLiteral("None"));
    controlAPIPopup_->setup(code);
    unlistedControlAPI_.clear();
    // If the selected row does not carry the stored code, the popup has no row for it; the code is
    // kept aside for SaveControlAPI.
    if (controlAPIPopup_->SelectedTag().compare(code, Qt::CaseInsensitive) != 0)
        unlistedControlAPI_ = code;
}

void cSettingsSheet::SaveControlAPI() const
{
    QString code = controlAPIPopup_->SelectedTag();
    if (code.isEmpty())
        code = QStringLiteral("None");
    if (!unlistedControlAPI_.isEmpty() && !protocolChosen_)
        code = unlistedControlAPI_;
    MyXML->SetStringValue(QStringLiteral("ControlAPI"), code);
}

void cSettingsSheet::LoadTimestamp(QComboBox* popup) const
{
    const QString timestamp = MyXML->GetStringValue(QStringLiteral("Timestamp"), QStringLiteral("none"));
    // The row number doubles as the index into kTimestampValues: "LARGE" matches entry 3 and
    // selects row 3.
    for (int row = 0; row < 4; ++row) {
        if (timestamp.compare(QLatin1String(SheetControls::kTimestampValues[row]), Qt::CaseInsensitive) == 0) {
            popup->setCurrentIndex(row);
            break;
        }
    }
}

void cSettingsSheet::SaveTimestamp(const QComboBox* popup) const
{
    const int row = popup->currentIndex();
    // currentIndex() is -1 when nothing is selected; the stored value then stays.
    if (row >= 0 && row < 4)
        MyXML->SetStringValue(QStringLiteral("Timestamp"), QString::fromLatin1(SheetControls::kTimestampValues[row]));
}

void cSettingsSheet::RenameInIndex(const QStringList& typedNames) const
{
    const std::shared_ptr<cCameraDriver> camera = MySocket.lock();
    if (!camera)
        return;
    const QStringList oldNames = camera->IndexNames();
    const auto changed = [&](qsizetype i) {
        // Typed names beyond the old list count as changed. With old names A, B and typed B, C,
        // only A is removed, then B and C are both set to this camera.
        return i >= oldNames.size() || oldNames[i].compare(typedNames[i], Qt::CaseInsensitive) != 0;
    };
    // Old entries go first, so a name handed from one stream to another stays with the camera. Only this
    // camera leaves the name: another that bears it too stays found under it.
    for (qsizetype i = 0; i < oldNames.size(); ++i)
        if (!typedNames.contains(oldNames[i], Qt::CaseInsensitive))
            Globals::CamIndexByName.Remove(oldNames[i], static_cast<iCamInterface*>(camera.get()));
    for (qsizetype i = 0; i < typedNames.size(); ++i)
        if (changed(i))
            Globals::CamIndexByName.SetValue(typedNames[i], camera);
}

void cSettingsSheet::SaveCredentials(const QLineEdit* userID, const QLineEdit* password) const
{
    // Only a truly empty field counts as no user; a single space is stored as an ID.
    if (userID->text().isEmpty()) {
        MyXML->removeObject(QStringLiteral("UserID"));
        MyXML->removeObject(QStringLiteral("Password"));
    } else {
        MyXML->SetStringValue(QStringLiteral("UserID"), userID->text());
        MyXML->SetStringValue(QStringLiteral("Password"), password->text());
    }
}

QString cSettingsSheet::PortProblem(const QString& text)
{
    const int32_t port = TextForms::LeadingInt32(text);
    if (port < 1 || port > 65535)
        return QStringLiteral("The port must be a number from 1 to 65535.");
    return {};
}

namespace SheetControls {

QGroupBox* group(QWidget* parent, const QString& caption, int x, int y, int w, int h)
{
    auto* box = new QGroupBox(caption, parent);
    box->setGeometry(x, y, w, h);
    QFont bold = box->font();
    bold.setBold(true);
    // Qt hands a widget's font down to its children, so controls parented to the box become bold
    // too unless they set their own weight.
    box->setFont(bold);
    return box;
}

QComboBox* timestampPopup(QWidget* parent, int x, int y, int w, int h)
{
    auto* popup = new QComboBox(parent);
    popup->setGeometry(x, y, w, h);
    // Rows must keep the order of kTimestampValues, since loading and saving match them by index
    // alone.
    for (const char* row : kTimestampRows)
        popup->addItem(QString::fromLatin1(row));
    popup->setCurrentIndex(0);
    return popup;
}

} // namespace SheetControls
