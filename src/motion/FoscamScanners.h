// Start-up and quit of the Foscam event-log scanners, and the window they report to.
#pragma once

#include <QPointer>

class FoscamMotionWindow;

namespace MotionSensingSupport {

// How long quit waits at most for the link to send what is left.
constexpr int FlushLimitMs = 4000;

// The open "Foscam Motion Sensing" window, or none.
extern QPointer<FoscamMotionWindow> gFoscamMotionWindow;

// One scanner per camera with Foscam motion polling on.
void loadFoscamMotionSensors();
// Disconnects every scanner, switches its active units off on the server (and the mail listener's units
// still on), then lets the link send what is left, 4 s at most.
void unloadFoscamScanners();

} // namespace MotionSensingSupport
