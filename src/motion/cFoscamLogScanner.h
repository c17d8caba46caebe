// Polls a Foscam camera's event log and switches its motion and sound units. So far the unit IDs the
// link resets when it loses the server.
#pragma once

#include <QObject>

class cFoscamLogScanner : public QObject
{
    Q_OBJECT
public:
    // Units announced to the server; 0 until announced since start-up or since the link was last lost.
    double motionUnitID = 0;
    double soundUnitID = 0;
};
