#include "motion/FoscamScanners.h"

#include "motion/FoscamMotionWindow.h"

namespace MotionSensingSupport {

QPointer<FoscamMotionWindow> gFoscamMotionWindow;

void loadFoscamMotionSensors()
{
    // The scanner class is motion reception's; until it exists no camera is polled.
}

void unloadFoscamScanners()
{
    // No scanner runs, so none is disconnected and no unit is switched off.
}

} // namespace MotionSensingSupport
