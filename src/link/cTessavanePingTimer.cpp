#include "link/cTessavanePingTimer.h"

#include "app/ExceptionReport.h"
#include "link/TessavaneSupport.h"

cTessavanePingTimer::cTessavanePingTimer(int period) : Period(period)
{
    // The server expects these periods; a coarse timer may fire up to 5% early.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(Period);
    timer_.setSingleShot(false);
    connect(&timer_, &QTimer::timeout, this, &cTessavanePingTimer::Action);
    timer_.start();
}

void cTessavanePingTimer::FireOnceFromNow()
{
    timer_.setSingleShot(true);
    timer_.start(Period);
}

void cTessavanePingTimer::Action()
{
    ExceptionReport::Guard([] { TessavaneSupport::TessavaneSendPing(); });
}
