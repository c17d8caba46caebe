// What a device window needs of its camera's settings sheet: bind it to an existing camera or to a new
// record, show it modal on the window; the outcome arrives in the window's SheetReturnValue.
#pragma once

#include "settings/CXML.h"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>

#include <memory>

class cCameraDriver;
class cDeviceWindow;

class cSettingsSheet : public QDialog
{
    Q_OBJECT
public:
    using QDialog::QDialog;

    virtual void Setup(const CXMLRef& record, const std::shared_ptr<cCameraDriver>& driver, cDeviceWindow* deviceWindow) = 0;
    virtual void SetupForNew(const CXMLRef& record, cDeviceWindow* deviceWindow) = 0;

    CXMLRef MyXML;
    QPointer<cDeviceWindow> ParentWindow;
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

} // namespace SheetControls
