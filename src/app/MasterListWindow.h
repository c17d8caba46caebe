// The camera list window: one list with a check-box column and striped rows. It remembers in the settings
// tree whether it was open and where it stood.
#pragma once

#include <QWidget>

class QListWidget;

class MasterListWindow : public QWidget
{
    Q_OBJECT
public:
    // Shows itself on creation.
    MasterListWindow();

    QListWidget* ListBox1 = nullptr;

    void Event_Open();
    void Event_Moved();
    void Event_Resized();
    // A close by the user (not by quitting) stores the window as closed.
    bool Event_CancelClose(bool appQuitting);

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool opened_ = false;
};
