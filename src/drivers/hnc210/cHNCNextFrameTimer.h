// The HNC210 camera's next-frame timer: when it fires, the camera asks for its next picture, provided
// the connection is still up. Only the camera's pacing sets its period and mode.
#pragma once

#include "app/cTimer.h"

#include <QPointer>

class HNC210Socket;

class cHNCNextFrameTimer : public cTimer
{
    Q_OBJECT
public:
    // The camera owns the timer (it is the timer's QObject parent).
    explicit cHNCNextFrameTimer(HNC210Socket* parent);

    QPointer<HNC210Socket> MyParent;

    void Event_Action() override;
};
