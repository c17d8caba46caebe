/*
 * Passes the current time to the movie capture code on a repeating tick of kPeriodMs.
 */
#include "recording/cRestartRecordingTimer.h"

#include "recording/MovieCapture.h"

cRestartRecordingTimer::cRestartRecordingTimer(QObject* parent) : cTimer(parent)
{
    SetPeriod(kPeriodMs);
    SetMode(ModeMultiple);
}

void cRestartRecordingTimer::Event_Action()
{
    MovieCapture::RestartStoppedRecordings(QDateTime::currentDateTime());
}
