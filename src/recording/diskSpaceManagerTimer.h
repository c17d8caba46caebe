// Starts the disk-space manager every 300,000 ms.
#pragma once

#include "app/cTimer.h"

class diskSpaceManagerTimer : public cTimer
{
    Q_OBJECT
public:
    explicit diskSpaceManagerTimer(QObject* parent = nullptr);
    void Event_Action() override;
};
