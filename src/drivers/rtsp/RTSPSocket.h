// The RTSP driver class, as far as shut-down needs it: shut-down stops each RTSP camera's frame timer and
// movie. The driver itself comes with its own work.
#pragma once

#include "app/iCamInterface.h"

#include <QTimer>

#include <memory>

// The opened stream of an RTSP camera.
class cRTSPMovie
{
public:
    virtual ~cRTSPMovie() = default;
    virtual void stop() = 0;
};

class RTSPSocket : public iCamInterface
{
public:
    // The frame timer; none until the stream has begun.
    std::unique_ptr<QTimer> FPSTimer;
    // The opened stream; none until the stream has begun.
    std::shared_ptr<cRTSPMovie> MyMovie;
    cCensusEntry census_{"RTSPSocket"};
};
