// What a device window needs of its camera's settings sheet: bind it to an existing camera or to a new
// record, show it modal on the window; the outcome arrives in the window's SheetReturnValue.
#pragma once

#include "settings/CXML.h"

#include <QDialog>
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
