// Starts the link again once, 5 s after a failure or after an attempt that has not connected.
#pragma once

#include "link/LinkPeriods.h"

#include <QObject>
#include <QTimer>

class cTessavaneReconnectTimer : public QObject
{
    Q_OBJECT
public:
    // Starts the link again with the periods it was started with.
    explicit cTessavaneReconnectTimer(const LinkPeriods& periods = {});
    bool IsActive() const { return timer_.isActive(); }
    void Retire() { timer_.stop(); }

private:
    void Action();
    const LinkPeriods periods_;
    QTimer timer_;
};
