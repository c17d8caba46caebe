// The "Runtime Debugger" diagnostics window, used through its one instance. Once a second it shows the link's
// counters and buffers, the subscribed streams and the movies being written; its button takes a census of the
// program's live objects and its memory in use. It only reads.
#pragma once

#include "base/ObjectCensus.h"

#include <QDateTime>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;
class QTimer;

class DebugWindow : public QWidget
{
    Q_OBJECT
public:
    // The one instance, created when first asked for.
    static DebugWindow* Instance();

    // The number forms of the window's lines.
    // (The grouped patterns are Globals::FormatGrouped.)
    // At least four digits, a minus sign only when negative ("-0000").
    static QString Signed4(int32_t value);
    // At least five digits ("00000").
    static QString Padded5(int64_t value);

    QTableWidget* ListBox1;
    QLabel* StaticText1;
    QLabel* StaticText2;
    QPushButton* BevelButton1;
    QTimer* Timer1;
    QLabel* Label1;
    QLabel* buffSizeLabel;
    QListWidget* StreamingListbox;
    QLabel* streamingLabel;
    QLabel* recordingLabel;
    QListWidget* RecordingListbox;
    QLabel* fastTimeLabel;
    QLabel* slowTimeLabel;

    // The clock the clip times are read from; tests set their own.
    static std::function<QDateTime()> Clock;

    void Timer1_Action();
    void UpdateDisplay();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    DebugWindow();
    void refreshLink();
    void refreshStreams();
    void refreshRecordings();
    cCensusEntry census_{"DebugWindow"};
};
