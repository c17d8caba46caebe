#include "app/cTimer.h"

cTimer::cTimer(QObject* parent) : QObject(parent)
{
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
