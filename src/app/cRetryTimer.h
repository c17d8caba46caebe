// A one-shot timer that hands its firing to the camera that armed it. Its user sets period and mode.
#pragma once

#include "app/cTimer.h"
#include "app/iCamInterface.h"

#include <memory>

class cRetryTimer : public cTimer
{
    Q_OBJECT
public:
    using cTimer::cTimer;

    // The camera to call; the driver owns the timer, so the timer keeps only a weak reference back.
    std::weak_ptr<iCamInterface> Parent;

    // Calls the camera's RetryTimerCallback once when there is one.
    void Event_Action() override;
};
