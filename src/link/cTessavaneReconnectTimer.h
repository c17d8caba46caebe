// Starts the link again once, 5 s after a failure or after an attempt that has not connected.
#pragma once

#include <QObject>
#include <QTimer>

class cTessavaneReconnectTimer : public QObject
{
    Q_OBJECT
public:
    // 5000 ms; tests shorten it.
    static inline int Period = 5000;

    cTessavaneReconnectTimer();
    bool IsActive() const { return timer_.isActive(); }
    void Retire() { timer_.stop(); }

private:
    void Action();
    QTimer timer_;
};
