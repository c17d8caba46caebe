// Every 30 s closes the movies of queue entries whose end passed more than 60 s ago: their streams stopped
// delivering frames. Sends nothing to the server.
#pragma once

#include "app/cTimer.h"

class cNoFrameTimer : public cTimer
{
    Q_OBJECT
public:
    explicit cNoFrameTimer(QObject* parent = nullptr);
    void Event_Action() override;
};
