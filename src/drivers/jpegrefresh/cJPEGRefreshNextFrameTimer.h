// The JPEG-refresh camera's frame timer: each firing asks the camera for its next picture.
#pragma once

#include "app/cTimer.h"

#include <memory>

class JPEGRefreshSocket;

class cJPEGRefreshNextFrameTimer : public cTimer
{
    Q_OBJECT
public:
    // Keeps the camera to ask; period and mode are its user's.
    cJPEGRefreshNextFrameTimer(const std::weak_ptr<JPEGRefreshSocket>& parent, QObject* owner);

    // The camera owns the timer, so the timer keeps only a weak reference back.
    std::weak_ptr<JPEGRefreshSocket> MyParent;

    void Event_Action() override;
};
