// Fires once after start-up and starts continuous recording of every stream whose camera asks for it.
#pragma once

#include "app/cTimer.h"

class cStartupAutoRecordingTimer : public cTimer
{
    Q_OBJECT
public:
    // How long after start-up.
    static constexpr int kPeriodMs = 5000;

    using cTimer::cTimer;
    void Event_Action() override;
};
