// What start-up, shut-down and the Motion menu need of the Foscam event-log scanners. The scanners come
// with motion reception's own work.
#pragma once

#include <QPointer>

class FoscamMotionWindow;

namespace MotionSensingSupport {

// The open "Foscam Motion Sensing" window, or none.
extern QPointer<FoscamMotionWindow> gFoscamMotionWindow;

// One scanner per camera with Foscam motion polling on.
void loadFoscamMotionSensors();
// Disconnects every scanner and switches its units off on the server.
void unloadFoscamScanners();

} // namespace MotionSensingSupport
