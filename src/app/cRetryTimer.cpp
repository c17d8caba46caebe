#include "app/cRetryTimer.h"

cRetryTimer::cRetryTimer(QObject* parent) : QObject(parent)
{
    connect(&timer_, &QTimer::timeout, this, &cRetryTimer::Event_Action);
}

void cRetryTimer::SetPeriod(int milliseconds)
{
    timer_.setInterval(milliseconds);
}

void cRetryTimer::SetMode(int mode)
{
    mode_ = mode;
    if (mode == ModeOff) {
        timer_.stop();
        return;
    }
    timer_.setSingleShot(mode == ModeSingle);
    timer_.start();
}

void cRetryTimer::Event_Action()
{
    if (mode_ == ModeSingle)
        mode_ = ModeOff;
    if (const auto parent = Parent.lock())
        parent->RetryTimerCallback();
}
