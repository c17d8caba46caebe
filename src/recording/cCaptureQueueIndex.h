// One entry of the capture queue: which movie takes a stream's frames, and until when.
#pragma once

#include <QDateTime>
#include <QString>

class cCaptureQueueIndex
{
public:
    QString MovieName;  // "auto_" + the stream name
    QString StreamName;
    QDateTime EndDate;
    bool CloseWhenDone = false;
};
