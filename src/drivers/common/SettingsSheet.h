// A camera's settings sheet as its device window runs it: bound to an existing camera or to a new record,
// shown modal on the window; the outcome arrives in the window's SheetReturnValue. The sheet owns the flows
// every camera's sheet shares (Save refused while an entry cannot be stored, Cancel, Escape, closing); a
// camera's sheet brings its controls and what it loads and stores.
#pragma once

#include "settings/CXML.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>

class QCloseEvent;
class QComboBox;
class QGroupBox;
class QPushButton;
class cCameraDriver;
class cDeviceWindow;
class cProtocolPopupMenu;

class cSettingsSheet : public QDialog
{
    Q_OBJECT
public:
    // A sheet of a fixed size, "Untitled" until its window names it.
    cSettingsSheet(QWidget* parent, int width, int height);

    void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver, cDeviceWindow* deviceWindow);
    void SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow);
    virtual void LoadValues() = 0;
    // Stores the controls in the record, then sends the server the unit list.
    void SaveValues();
    // Why the entries cannot be saved, as the sheet shows it; empty when they can.
    virtual QString ValidationMessage() const;

    // Save tells the window and stores; a refused entry leaves the sheet open and the record untouched.
    void SaveButton_Action();
    void CancelButton_Action();

    CXMLRef MyXML;
    QPointer<cDeviceWindow> ParentWindow;
    std::weak_ptr<cCameraDriver> MySocket;
    bool IsNew = false;

protected:
    virtual void StoreValues() = 0;

    void closeEvent(QCloseEvent* event) override;
    // Escape: every sheet's Cancel is its cancel button.
    void reject() override;

    // Cancel does not take Return; Save is the default button.
    QPushButton* AddCancelButton(int x, int y, int w, int h);
    QPushButton* AddSaveButton(int x, int y, int w, int h);
    // The control-interface popup; a stored code that no row carries ("ZoneMinder") is saved back unless
    // the user picks a row.
    cProtocolPopupMenu* AddControlAPIPopup(int x, int y, int w, int h);
    void LoadControlAPI();
    void SaveControlAPI() const;

    // The stored timestamp size selects its row (letter case ignored); an unknown one leaves the row as is.
    void LoadTimestamp(QComboBox* popup) const;
    // A row outside the list stores nothing.
    void SaveTimestamp(const QComboBox* popup) const;
    // Keeps the name index in step with the names typed, given in the order of the camera's IndexNames()
    // and before the record takes them: each name that changed (other than in letter case) now finds this
    // camera, and this camera leaves its old names. Another camera under an old name stays there; a camera
    // being added has no driver yet and enters itself when it loads.
    void RenameInIndex(const QStringList& typedNames) const;
    // No user ID stores neither user ID nor password.
    void SaveCredentials(const QLineEdit* userID, const QLineEdit* password) const;
    // The message for a port field whose number is outside 1..65535; empty for a usable port.
    static QString PortProblem(const QString& text);

private:
    QPushButton* addButton(const QString& text, int x, int y, int w, int h, void (cSettingsSheet::*action)());

    cProtocolPopupMenu* controlAPIPopup_ = nullptr;
    QString unlistedControlAPI_;
    bool protocolChosen_ = false;
};

// What every camera's sheet shares: the caption-band popup's rows and the values they store, and the plain
// controls placed by coordinates.
namespace SheetControls {

inline constexpr const char* kTimestampRows[] = {"None", "Small", "Medium", "Large"};
inline constexpr const char* kTimestampValues[] = {"none", "small", "medium", "Large"};

inline QLabel* label(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* l = new QLabel(text, parent);
    l->setGeometry(x, y, w, h);
    return l;
}

inline QLineEdit* field(QWidget* parent, int x, int y, int w, int h)
{
    auto* f = new QLineEdit(parent);
    f->setGeometry(x, y, w, h);
    return f;
}

inline QLineEdit* field(QWidget* parent, const QString& text, int x, int y, int w, int h)
{
    auto* f = new QLineEdit(text, parent);
    f->setGeometry(x, y, w, h);
    return f;
}

// A group box with its caption in bold.
QGroupBox* group(QWidget* parent, const QString& caption, int x, int y, int w, int h);
// The timestamp popup with its rows, the first selected.
QComboBox* timestampPopup(QWidget* parent, int x, int y, int w, int h);

} // namespace SheetControls
