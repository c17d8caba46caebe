// One movie being recorded: its name, its files, its end, its events, its continuous-recording parentage
// and the frames offered to it. The pictures are encoded by its movie writer on a thread of its own.
#pragma once

#include "settings/CXML.h"

#include <QDateTime>
#include <QImage>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class cMovieWriter;

class cCaptureMovie : public std::enable_shared_from_this<cCaptureMovie>
{
public:
    cCaptureMovie();
    ~cCaptureMovie();

    std::filesystem::path MyFolderitem;               // the final movie file; set by the starter
    QString name;                                     // "auto_" + the stream name
    double StreamID = 0;                              // the camera's stream whose frames it takes
    std::filesystem::path MyTempFolderitem;           // the file written while the movie is open
    int32_t quality = 0;                              // bit rate fixed at the first frame, bits per second
    bool HasFrames = false;
    int64_t FrameCount = 0;
    std::filesystem::path MyUserDataFolderitem;       // the event file; empty: none
    bool ConstantRecording = false;
    QString ConstantRecordingParentStreamName;
    int32_t ConstantRecordingParentStreamIndex = 0;
    CXMLRef ConstantRecordingParentXML;
    QDateTime startTime;                              // when the movie object was made
    std::vector<std::pair<QDateTime, QString>> events; // in order of arrival
    QDateTime endDate;                                // end of a clip; null for a continuous segment
    int64_t AVFrameDuration = 0;                      // the playback rate (frames per second), read at set-up
    // Makes the movie's folders, off the event loop: an empty answer when they stand, else why not. Set by
    // the starter; none: the files' folder is there already.
    std::function<QString()> MakeFolders;

    // Registers the movie under its stream and name (replacing an earlier one of both) and prepares its writer
    // on a temporary file beside MyFolderitem.
    void SetupMovie();
    // Offers one frame; a null picture is ignored. Never waits for the writer: a frame its queue has no
    // room for is dropped, and counted in the closing report.
    // When the file could not be written the movie closes itself instead (what the file holds stays
    // playable) and its stream tries a new movie every 5 s while it should record.
    void AppendFrame(const QImage& frame);
    // Unregisters the movie and hands its file to the writer's thread to finish; a continuous segment
    // closed without noRestart begins the next segment at once while its stream's "RecordAll" is still set.
    // Once the file is finished the movie is completed: its final name and event file on the recordings'
    // file thread, then the reports and the closing summary on the event loop (see CompleteFinishing).
    void Close(bool noRestart);
    bool IsClosed() const { return closed_; }
    // Closed and completed: the file has its final name and the event file is written.
    bool IsComplete() const { return complete_; }
    // The movie's file once it is complete under its final name (with a suffix when the name was taken).
    const std::filesystem::path& FinalFile() const { return finalFile_; }
    // Waits for every closed movie whose file is still being finished and completes each, in the order they
    // closed: for the quit, and for anyone who must see every closed movie under its final name.
    static void CompleteFinishing();

    // The event file's text: one line per event, its time of day in the long format, a blank, the text.
    static QString EventLines(const std::vector<std::pair<QDateTime, QString>>& events);
    // The closing summary's numbers: "#0.0##" seconds and whole kilobits grouped by threes ("0" for none: a
    // movie that got no frame has a rate of 0).
    static QString FormatSeconds(double seconds);
    static QString FormatKilobits(double kilobits);

private:
    // Fragments a movie writes before its stream counts as recording again after a failure.
    static constexpr int64_t kFragmentsRecording = 10;
    QString streamName() const;
    void logLongWaits();
    void logLongWaits(const std::vector<int>& waits);
    // The writer's thread is done with the file (event loop).
    void finished();
    // What follows the finish: the final name and the event file on the recordings' file thread, then the
    // reports and the summary on the event loop.
    void complete();
    struct Completion;
    void reportComplete(const Completion& done, bool wrote);
    // Completes the closed movies whose finish is done, in the order they closed within each folder, so that
    // names are taken there as they would be one movie after the other.
    static void completeReady();

    quint64 closedAt_ = 0;                  // microseconds
    std::atomic<quint64> finishedAt_{0};    // set by the writer's thread as the file is complete
    bool finishDone_ = false;
    std::unique_ptr<cMovieWriter> writer_;  // after finishedAt_: its thread ends before that goes
    bool recording_ = false;
    std::filesystem::path finalFile_;
    bool closed_ = false;
    bool complete_ = false;
    cCensusEntry census_{"cCaptureMovie"};
};
