// One movie being recorded: its name, its end, its events, its continuous-recording parentage and the
// frames appended to it. The file writing itself belongs to the movie writer.
#pragma once

#include "settings/CXML.h"

#include <QDateTime>
#include <QImage>
#include <QString>

#include <memory>
#include <utility>
#include <vector>

class cCaptureMovie : public std::enable_shared_from_this<cCaptureMovie>
{
public:
    cCaptureMovie();

    QString name;
    QDateTime startTime;                              // when the movie object was made
    QDateTime endDate;                                // end of a clip; null for a continuous segment
    std::vector<std::pair<QDateTime, QString>> events; // in order of arrival
    bool ConstantRecording = false;
    QString ConstantRecordingParentStreamName;
    int32_t ConstantRecordingParentStreamIndex = 0;
    CXMLRef ConstantRecordingParentXML;
    int64_t FrameCount = 0;

    // Registers the movie under its name (replacing an earlier one of that name).
    void SetupMovie();
    // Appends one frame; a null picture is ignored.
    void AppendFrame(const QImage& frame);
    // Finishes the movie and unregisters it; a continuous segment closed without noRestart begins the
    // next segment while its stream's "RecordAll" is still set.
    void Close(bool noRestart);
    bool IsClosed() const { return closed_; }

private:
    bool closed_ = false;
    cCensusEntry census_{"cCaptureMovie"};
};
