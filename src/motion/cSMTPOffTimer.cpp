/*
 * Counts down once per Restart, starting over if already running, and at the end hands itself to
 * FakeSMTP::MotionTimeoutCallback, with exceptions caught by the guard.
 */
#include "motion/cSMTPOffTimer.h"

#include "app/ExceptionReport.h"
#include "motion/FakeSMTP.h"
#include "motion/MotionUnits.h"

cSMTPOffTimer::cSMTPOffTimer(const CamRef& camera, double id) : parentCam(camera), unitID(id)
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(MotionUnits::OffDelayMs);
    connect(&timer_, &QTimer::timeout, this,
            [this] { ExceptionReport::Guard([this] { FakeSMTP::MotionTimeoutCallback(*this); }); });
}

void cSMTPOffTimer::Restart()
{
    timer_.start();
}
