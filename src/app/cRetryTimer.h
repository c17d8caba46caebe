// A timer that hands its firing to the camera that armed it (RetryTimerCallback). The drivers use it to
// retry a failed connection and as the watchdog of a stalled stream.
#pragma once

#include "app/iCamInterface.h"

#include <QObject>
#include <QTimer>

#include <memory>

class cRetryTimer : public QObject
{
    Q_OBJECT
public:
    enum { ModeOff = 0, ModeSingle = 1, ModeMultiple = 2 };

    explicit cRetryTimer(QObject* parent = nullptr);

    // The camera to call; a timer whose camera is cleared (or gone) does nothing when it fires.
    std::weak_ptr<iCamInterface> Parent;

    void SetPeriod(int milliseconds);
    int Period() const { return timer_.interval(); }
    // ModeSingle or ModeMultiple (re)starts the count from now; ModeOff stops the timer.
    void SetMode(int mode);
    int Mode() const { return timer_.isActive() ? mode_ : int(ModeOff); }

private:
    void Event_Action();

    QTimer timer_;
    int mode_ = ModeOff;
};
