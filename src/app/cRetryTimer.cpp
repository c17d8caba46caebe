/*
 * Passes a timer's firing on to its camera, if that camera still exists.
 */
#include "app/cRetryTimer.h"

void cRetryTimer::Event_Action()
{
    // The locked pointer keeps the camera alive until the callback has returned.
    if (const auto cam = Parent.lock())
        cam->RetryTimerCallback();
}
