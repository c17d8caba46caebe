/*
 * Each firing sends one picture request, or nothing once the camera is gone or disconnected.
 */
#include "drivers/hnc210/cHNCNextFrameTimer.h"

#include "drivers/hnc210/HNC210Socket.h"

cHNCNextFrameTimer::cHNCNextFrameTimer(HNC210Socket* parent) : cTimer(parent), MyParent(parent) {}

void cHNCNextFrameTimer::Event_Action()
{
    if (MyParent && MyParent->IsConnected())
        MyParent->WriteRequest();
}
