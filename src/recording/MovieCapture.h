// The MovieCapture module: recording of streams. The capture queue and open movies that the camera drivers
// consult for every frame, the clip and continuous-recording starters, and the Apple events.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

#include <QDateTime>
#include <QImage>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <vector>

class cCaptureMovie;
class cCaptureQueueIndex;
class cTargetCommand;
class cAppleEvent;
class cNoFrameTimer;
class cRestartRecordingTimer;

namespace MovieCapture {

// recording-unit ID -> the camera whose stream that unit records; filled by the drivers.
extern std::map<double, CamRef> recordingUnitIndex;

// The server's "Vide" "VRcd" command: a clip of the stream the command targets.
void RecordFromCommand(const cTargetCommand& command);

// --- the capture queue and the open movies (what the camera drivers use) ---
// Oldest entry first.
extern std::vector<std::shared_ptr<cCaptureQueueIndex>> ActiveCaptures;

// Open movies are registered by stream ID and name: cameras that share a stream name each have movies of
// their own. The stream's open movie of that name (letter case ignored), or null.
std::shared_ptr<cCaptureMovie> GetMovie(double streamID, const QString& name);
// An open movie of that name, of whichever stream, or null: for callers that know no stream.
std::shared_ptr<cCaptureMovie> GetMovieByName(const QString& name);
// The open movie of a camera's stream ("auto_" + the stream's name), or null.
std::shared_ptr<cCaptureMovie> MovieOfStream(iCamInterface& camera, int32_t index);
void RegisterMovie(const std::shared_ptr<cCaptureMovie>& movie);
// Takes the movie out of the registry when it is the one registered under its stream and name; returns it.
std::shared_ptr<cCaptureMovie> UnregisterMovie(const cCaptureMovie* movie);
// Every registered movie, in no particular order (the diagnostics window lists them).
std::vector<std::shared_ptr<cCaptureMovie>> OpenMovies();
// The stale-movie scan: entries whose end lies more than 60 s before now leave the queue and their movies
// are closed (continuous segments chain on); no "UCof".
void CloseStaleMovies(const QDateTime& now);
// The one stale-movie timer, made by InitCapture.
extern QPointer<cNoFrameTimer> stagnantMovieScanner;
// True when a queue entry is for this stream: its ID and its name (letter case ignored).
bool AmIRecording(double streamID, const QString& streamName);
// True when a queue entry is for a stream of this name, of whichever camera.
bool AmIRecording(const QString& streamName);
// Hands one frame of the stream (null when it did not decode) to every movie queued for it and retires the
// entries whose end has passed. Never lets an exception out.
void ProcessCaptureQueue(double streamID, const QString& streamName, const QImage& frame);
// Starts the next segment of the stream's continuous recording, or turns its running clip into one. False
// when no segment could start (its files could not be made: tried again every 5 s while "RecordAll" holds).
// The next segment of a running chain (noPreroll) makes its folders on its writer's thread instead: when
// they cannot be made it stops at its first frame, and is tried again the same way.
bool AutoConstantCapture(const QString& streamName, int32_t streamIndex, const CXMLRef& camera, const QString& info,
                         bool noPreroll);

// --- recording that stopped because its files could not be written ---
// Logs the line once per stream until the stream records again.
void ReportRecordingFailure(const QString& streamName, const QString& line);
// The stream records again: its next failure is logged.
void RecordingWorks(const QString& streamName);
// The movie's file could not be written and the movie was closed: a new movie of its stream is tried every
// 5 s while the stream should record (its continuous recording on, or its clip not over).
void RestartLater(const cCaptureMovie& movie);
// The restart timer's action.
void RestartStoppedRecordings(const QDateTime& now);
// Streams waiting for a new movie.
int PendingRestarts();
extern QPointer<cRestartRecordingTimer> restartTimer;

// --- start-up, shut-down and the Apple events ---
// Creates recording's indexes and timers, then sets the image helper up (its last step).
void InitCapture();
// Empties the capture queue, closing every open movie without restarting continuous recording, and waits
// until every closed movie is complete under its final name; streams waiting for a new movie after a write
// failure wait no longer.
void CompleteAllMovies();
// "MovS" "SavF": a clip of the stream named by "----", "Lngt" seconds long, with the note "Info"; every
// camera with a stream of that name records one, each into its own movie.
bool RecordFromAE(const cAppleEvent& event);
// "MovS" "StrR" / "EndR": every camera with a stream of that name starts or stops continuous recording.
bool startContinualRecordingAE(const cAppleEvent& event);
bool stopContinualRecordingAE(const cAppleEvent& event);

} // namespace MovieCapture
