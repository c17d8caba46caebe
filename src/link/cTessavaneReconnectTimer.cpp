#include "link/cTessavaneReconnectTimer.h"

#include "app/ExceptionReport.h"
#include "link/TessavaneTargetModule.h"

cTessavaneReconnectTimer::cTessavaneReconnectTimer()
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &cTessavaneReconnectTimer::Action);
    timer_.start(Period);
}

void cTessavaneReconnectTimer::Action()
{
    ExceptionReport::Guard([] { TessavaneTargetModule::TessavaneStartTarget(); });
}
