#include "motion/FoscamScanners.h"

#include "motion/FoscamMotionWindow.h"
#include "motion/MotionSensingSupport.h"

namespace MotionSensingSupport {

QPointer<FoscamMotionWindow> gFoscamMotionWindow;

void loadFoscamMotionSensors()
{
    // Scanners are made for the cameras with Foscam motion polling on once the scanner itself exists.
    gFoscamMotionScanners.clear();
}

void unloadFoscamScanners()
{
    // No scanner runs, so none is disconnected and no unit is switched off.
}

} // namespace MotionSensingSupport
