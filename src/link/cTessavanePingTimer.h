// The link's keep-alive: pings the server 15 s after the last data received.
#pragma once

#include "link/LinkPeriods.h"

#include <QObject>
#include <QTimer>

class cTessavanePingTimer : public QObject
{
    Q_OBJECT
public:
    explicit cTessavanePingTimer(int period = LinkPeriods{}.pingMs);
    const int Period;
    // Switches to firing once and restarts the period (every arrival of data does this).
    void FireOnceFromNow();
    bool IsSingleShot() const { return timer_.isSingleShot(); }
    bool IsActive() const { return timer_.isActive(); }
    void Retire() { timer_.stop(); }

private:
    void Action();
    QTimer timer_;
};
