/*
 * Makes one delayed attempt to start the link again, on a single-shot timer that runs from
 * construction.
 */
#include "link/cTessavaneReconnectTimer.h"

#include "app/ExceptionReport.h"
#include "link/TessavaneTargetModule.h"

cTessavaneReconnectTimer::cTessavaneReconnectTimer(const LinkPeriods& periods) : periods_(periods)
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &cTessavaneReconnectTimer::Action);
    timer_.start(periods_.reconnectMs);
}

void cTessavaneReconnectTimer::Action()
{
    // The lambda owns a copy of the periods, so the call needs no member of this timer.
    ExceptionReport::Guard([periods = periods_] { TessavaneTargetModule::TessavaneStartTarget(periods); });
}
