// A timer made of a period in milliseconds and a mode (off, single, multiple).
// Setting the single or multiple mode (again) starts the count anew; a single timer turns itself off
// before its action runs.
#pragma once

#include <QObject>
#include <QTimer>

class cTimer : public QObject
{
    Q_OBJECT
public:
    enum Mode { ModeOff = 0, ModeSingle = 1, ModeMultiple = 2 };

    explicit cTimer(QObject* parent = nullptr);

    int Period() const { return timer_.interval(); }
    void SetPeriod(int milliseconds);
    int Mode() const { return mode_; }
    void SetMode(int mode);

    // Runs when the timer fires.
    virtual void Event_Action() {}

private:
    void fire();

    QTimer timer_;
    int mode_ = ModeOff;
};
