/*
 * Hands the current time to the movie capture code on each repeating 30,000 ms tick.
 */
#include "recording/cNoFrameTimer.h"

#include "recording/MovieCapture.h"

cNoFrameTimer::cNoFrameTimer(QObject* parent) : cTimer(parent)
{
    SetPeriod(30000);
    SetMode(ModeMultiple);
}

void cNoFrameTimer::Event_Action()
{
    MovieCapture::CloseStaleMovies(QDateTime::currentDateTime());
}
