// Every 5 s starts a new movie for each stream whose recording stopped because its files could not be
// written, while the stream should still record.
#pragma once

#include "app/cTimer.h"

class cRestartRecordingTimer : public cTimer
{
    Q_OBJECT
public:
    static constexpr int kPeriodMs = 5000;
    explicit cRestartRecordingTimer(QObject* parent = nullptr);
    void Event_Action() override;
};
