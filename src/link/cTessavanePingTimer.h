// The link's keep-alive: pings the server 15 s after the last data received.
#pragma once

#include <QObject>
#include <QTimer>

class cTessavanePingTimer : public QObject
{
    Q_OBJECT
public:
    // 15000 ms; tests shorten it.
    static inline int Period = 15000;

    cTessavanePingTimer();
    // Switches to firing once and restarts the period (every arrival of data does this).
    void FireOnceFromNow();
    bool IsSingleShot() const { return timer_.isSingleShot(); }
    bool IsActive() const { return timer_.isActive(); }
    void Retire() { timer_.stop(); }

private:
    void Action();
    QTimer timer_;
};
