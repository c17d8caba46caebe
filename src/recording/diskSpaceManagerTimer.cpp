/*
 * Calls the disk-space manager's StartRun on each tick of a repeating five-minute timer.
 */
#include "recording/diskSpaceManagerTimer.h"

#include "recording/DiskSpaceManagerThread.h"

diskSpaceManagerTimer::diskSpaceManagerTimer(QObject* parent) : cTimer(parent)
{
    SetPeriod(300000);
    SetMode(ModeMultiple);
}

void diskSpaceManagerTimer::Event_Action()
{
    DiskSpaceManager::StartRun();
}
