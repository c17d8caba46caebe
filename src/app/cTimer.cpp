#include "app/cTimer.h"

cTimer::cTimer(QObject* parent) : QObject(parent)
{
    // Retry and stall periods are exact; a coarse timer may fire up to 5% early.
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &cTimer::fire);
}

void cTimer::SetPeriod(int milliseconds)
{
    timer_.setInterval(milliseconds);
}

void cTimer::SetMode(int mode)
{
    mode_ = mode;
    if (mode == ModeOff) {
        timer_.stop();
        return;
    }
    timer_.setSingleShot(mode == ModeSingle);
    timer_.start();
}

void cTimer::fire()
{
    if (mode_ == ModeSingle)
        mode_ = ModeOff;
    Event_Action();
}
