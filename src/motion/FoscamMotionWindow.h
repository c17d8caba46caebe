// The "Foscam Motion Sensing" window: one row per camera that can be polled, where the user switches
// event-log monitoring on and off and sets its HTTP port, and watches each scanner's status and alarms.
#pragma once

#include "app/iCamInterface.h"

#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QTableWidget;
class cFoscamLogScanner;

class FoscamMotionWindow : public QWidget
{
    Q_OBJECT
public:
    enum Column { EnableColumn = 0, NameColumn = 1, PortColumn = 2, MotionColumn = 3, SoundColumn = 4 };

    // Shows itself on creation.
    FoscamMotionWindow();

    void camList_CellAction(int row, int column);
    void camList_CellLostFocus(int row, int column);
    bool _FileClose_Action();

    // Empties and refills the list from the camera registry.
    void buildList();
    // Reports of a scanner; a scanner whose camera has no row changes nothing.
    void refreshState(cFoscamLogScanner& scanner);
    void showMotion(cFoscamLogScanner& scanner, bool on);
    void showSound(cFoscamLogScanner& scanner, bool on);

    QLabel* Label1() const { return label_; }
    QTableWidget* camList() const { return list_; }
    // The camera of a row (its row tag).
    CamRef RowCamera(int row) const;

    bool settingUP = false;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void camList_Open();
    void Event_Open();
    bool Event_CancelClose();
    int rowOf(cFoscamLogScanner& scanner) const;
    void setText(int row, int column, const QString& text);
    // The motion and sound cells as the scanner's state says (empty while its status is an error).
    void showAlarms(int row, const cFoscamLogScanner& scanner);

    QLabel* label_;
    QTableWidget* list_;
    std::vector<std::weak_ptr<iCamInterface>> rowTags_;
};
