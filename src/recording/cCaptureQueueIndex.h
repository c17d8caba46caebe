// One entry of the capture queue: which movie takes a stream's frames, and until when.
#pragma once

#include <QDateTime>
#include <QString>

class cCaptureQueueIndex
{
public:
    QString MovieName;  // "auto_" + the stream name
    QString StreamName;
    double StreamID = 0; // the camera's stream: cameras may share a name, never a stream ID
    QDateTime EndDate;
    bool CloseWhenDone = false;
};
