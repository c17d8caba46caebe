#include "recording/diskSpaceManagerTimer.h"

diskSpaceManagerTimer::diskSpaceManagerTimer(QObject* parent) : cTimer(parent)
{
    SetPeriod(300000);
    SetMode(ModeMultiple);
}

void diskSpaceManagerTimer::Event_Action()
{
    // The disk-space manager thread is recording's; each run of it starts here.
}
