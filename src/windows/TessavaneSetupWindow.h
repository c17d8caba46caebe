// The Preferences window. For now only what the link needs: the container it edits and the
// connection-status label the link writes into.
#pragma once

#include "settings/CXML.h"

#include <QWidget>

class QLabel;

class TessavaneSetupWindow : public QWidget
{
    Q_OBJECT
public:
    TessavaneSetupWindow();

    void LoadFromXML(const CXMLRef& container);
    QLabel* StatusText() const { return statusText_; }

    CXMLRef MyXML;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* statusText_ = nullptr;
};
