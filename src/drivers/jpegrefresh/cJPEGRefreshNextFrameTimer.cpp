/*
 * Turns each firing into one RequestNextFrame call, keeping the camera alive meanwhile; once the
 * camera is gone, nothing happens.
 */
#include "drivers/jpegrefresh/cJPEGRefreshNextFrameTimer.h"

#include "drivers/jpegrefresh/JPEGRefreshSocket.h"

cJPEGRefreshNextFrameTimer::cJPEGRefreshNextFrameTimer(const std::weak_ptr<JPEGRefreshSocket>& parent, QObject* owner)
    : cTimer(owner), MyParent(parent)
{
}

void cJPEGRefreshNextFrameTimer::Event_Action()
{
    if (const auto parent = MyParent.lock())
        parent->RequestNextFrame();
}
