// Restarts the helper once after each change of the clock's hour, checking every 300,000 ms.
#pragma once

#include "app/cTimer.h"

#include <QDateTime>

class cRestartBackgroundTimer : public cTimer
{
    Q_OBJECT
public:
    explicit cRestartBackgroundTimer(QObject* parent = nullptr);

    void Event_Action() override { Event_Action(QDateTime::currentDateTime()); }
    // `now` is the time the action runs at.
    void Event_Action(const QDateTime& now);

    QDateTime lastRestartCheck;
};
