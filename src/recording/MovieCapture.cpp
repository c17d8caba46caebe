#include "recording/MovieCapture.h"

#include "app/AppleEvents.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/CameraDriver.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "liveview/PictureManipulation.h"
#include "recording/RecordingsLayout.h"
#include "recording/cCaptureMovie.h"
#include "recording/cCaptureQueueIndex.h"
#include "recording/cNoFrameTimer.h"
#include "recording/cRestartRecordingTimer.h"
#include "settings/TextForms.h"
#include "settings/XMLModule.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

#include <exception>
#include <optional>

namespace MovieCapture {

std::map<double, CamRef> recordingUnitIndex;
std::vector<std::shared_ptr<cCaptureQueueIndex>> ActiveCaptures;
QPointer<cNoFrameTimer> stagnantMovieScanner;
QPointer<cRestartRecordingTimer> restartTimer;

namespace {

// A stream whose recording stopped on a write failure, waiting for a new movie.
struct Restart
{
    QString stream;
    double streamID = 0;
    bool continuous = false;
    int32_t index = 0;        // continuous: the stream's "RecordAll" index in settings
    CXMLRef settings;
    QDateTime clipEnd;        // a clip: records until then
};
using StreamKey = std::pair<double, QString>; // stream ID, case-folded name

StreamKey keyOf(double streamID, const QString& name)
{
    return {streamID, name.toCaseFolded()};
}

// By stream.
std::map<StreamKey, Restart>& restarts()
{
    static std::map<StreamKey, Restart> pending;
    return pending;
}
// Streams whose failure was logged and that have not recorded since.
QSet<QString>& failing()
{
    static QSet<QString> streams;
    return streams;
}

void restartLater(const Restart& restart)
{
    restarts().insert_or_assign(keyOf(restart.streamID, restart.stream), restart);
    if (!restartTimer)
        restartTimer = new cRestartRecordingTimer(QCoreApplication::instance());
}

// By stream and movie name.
std::map<StreamKey, std::shared_ptr<cCaptureMovie>>& movieIndexByName()
{
    static std::map<StreamKey, std::shared_ptr<cCaptureMovie>> index;
    return index;
}

// "stage.index" read as a number, as the error report shows it (4.3; 4 for index 0; 4.1 for index 10).
QString stepText(int stage, size_t index)
{
    return QString::number(QStringLiteral("%1.%2").arg(stage).arg(index).toDouble());
}

int32_t snippetMinutes()
{
    return XMLModule::XMLRoot ? XMLModule::XMLRoot->GetIntegerValue(QStringLiteral("snippetlength"), 5) : 5;
}

bool sameText(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isFor(const cCaptureQueueIndex& entry, double streamID, const QString& streamName)
{
    return entry.StreamID == streamID && sameText(entry.StreamName, streamName);
}

// The stream's entry: the first whose stream and movie name both match.
std::shared_ptr<cCaptureQueueIndex> entryFor(double streamID, const QString& movieName, const QString& streamName)
{
    for (const auto& e : ActiveCaptures)
        if (isFor(*e, streamID, streamName) && sameText(e->MovieName, movieName))
            return e;
    return nullptr;
}

// A new movie of the stream with its files in the recordings layout, taken from one reading of the clock.
// Recording asked for (switched on, a clip) makes its folders now, so that the asker is refused at once when
// they cannot be made. The next movie of a running recording (a segment that follows one, a try after a
// failure) never waits for the disk here: its writer's thread makes them, and when it cannot, the movie
// stops at its first frame and the stream tries again later. Null (logged) when there is no recordings root
// or the folders asked for now cannot be made.
std::shared_ptr<cCaptureMovie> newMovie(double streamID, const QString& streamName, const QDateTime& now,
                                        bool foldersNow)
{
    const std::filesystem::path root = Globals::AutoCaptureRootFolder;
    if (root.empty()) {
        ReportRecordingFailure(streamName,
                               QStringLiteral("no AutoCapture root folder found, cannot record from: ") + streamName);
        return nullptr;
    }
    QString problem;
    if (foldersNow && !RecordingsLayout::PrepareMovieFiles(root, streamName, now, &problem)) {
        ReportRecordingFailure(streamName, QStringLiteral("cannot record from: ") + streamName + QStringLiteral(", ") +
                                               problem);
        return nullptr;
    }
    const RecordingsLayout::MovieFiles files = RecordingsLayout::MovieFilesFor(root, streamName, now);
    auto movie = std::make_shared<cCaptureMovie>();
    movie->name = QStringLiteral("auto_") + streamName;
    movie->StreamID = streamID;
    movie->MyUserDataFolderitem = files.events;
    movie->MyFolderitem = files.movie;
    movie->MakeFolders = [root, streamName, now] {
        QString problem;
        return RecordingsLayout::PrepareMovieFiles(root, streamName, now, &problem) ? QString() : problem;
    };
    return movie;
}

// A new movie of the stream, set up and queued until `end`; null (logged) when its files cannot be made.
std::shared_ptr<cCaptureMovie> newQueuedMovie(double streamID, const QString& streamName, const QDateTime& now,
                                              const QDateTime& end, bool foldersNow)
{
    const auto movie = newMovie(streamID, streamName, now, foldersNow);
    if (!movie)
        return nullptr;
    movie->SetupMovie();
    auto entry = std::make_shared<cCaptureQueueIndex>();
    entry->MovieName = movie->name;
    entry->StreamName = streamName;
    entry->StreamID = streamID;
    entry->CloseWhenDone = true;
    entry->EndDate = end;
    ActiveCaptures.push_back(entry);
    return movie;
}

// Switches the stream's recording unit at the server.
void sendUnitCommand(iCamInterface& camera, int32_t index, const char* code)
{
    cTargetCommand command;
    command.TargetClassType = "Unit";
    command.TargetClassID = camera.getRecordUnitID(index);
    command.Command = code;
    TessavaneSupport::TessavaneSendCommand(command);
}

// The pre-roll ring holds the newest frame first: the movie gets them oldest first.
void appendPreroll(cCaptureMovie& movie, const std::vector<QImage>& ring)
{
    for (auto it = ring.rbegin(); it != ring.rend(); ++it)
        movie.AppendFrame(*it);
}

// The stream's current picture as a new movie's first frame. One still to be adjusted follows once the
// helper's queue has made it, unless the movie has had a frame of the road (or closed) meanwhile.
void appendCurrentPicture(const std::shared_ptr<cCaptureMovie>& movie, const CamRef& camera, int32_t index)
{
    cCameraDriver::AskImageOf(camera, double(index), nullptr, [weak = std::weak_ptr<cCaptureMovie>(movie)](QImage picture) {
        if (const auto held = weak.lock(); held && held->FrameCount == 0)
            held->AppendFrame(picture);
    });
}

struct ClipRequest
{
    QString stream;
    double streamID = 0;
    std::optional<QDateTime> end;
    QString text;          // the event text
    bool textForOpen;      // noted on a running clip
    bool textForNew;       // noted on a new clip
    CamRef camera;
    int32_t index = 0;
};

// Prolongs the stream's running clip or opens a new one; false when the movie is open without a queue
// entry, or a new one cannot be made.
bool RecordClip(const ClipRequest& request)
{
    const QString movieName = QStringLiteral("auto_") + request.stream;
    if (const auto movie = GetMovie(request.streamID, movieName)) {
        const auto entry = entryFor(request.streamID, movieName, request.stream);
        if (!entry)
            return false;
        if (request.textForOpen)
            movie->events.emplace_back(QDateTime::currentDateTime(), request.text);
        if (request.end && !movie->ConstantRecording) {
            entry->EndDate = *request.end;
            movie->endDate = *request.end;
        }
        entry->CloseWhenDone = true;
        return true;
    }

    TessavaneSupport::writeLog(QStringLiteral("begin recording from: ") + request.stream, QStringLiteral("tlBl"),
                               request.camera ? request.camera->LogSource() : QString());
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime end = request.end.value_or(now.addSecs(qint64(snippetMinutes()) * 60));
    const auto movie = newQueuedMovie(request.streamID, request.stream, now, end, true);
    if (!movie)
        return false;
    if (request.textForNew)
        movie->events.emplace_back(now, request.text);
    movie->endDate = end;

    const CamRef& camera = request.camera;
    sendUnitCommand(*camera, request.index, "UCon");

    const CXMLRef record = camera->GetXML();
    if (record && record->GetBooleanValue(QStringLiteral("DoPreroll") + QString::number(request.index)))
        appendPreroll(*movie, camera->getPreRollImages(request.index));
    else
        appendCurrentPicture(movie, camera, request.index);
    return true;
}

// The camera of the stream while its stream still bears the name, and the stream's index; null for a
// renamed or deleted camera.
CamRef cameraOfStream(double streamID, const QString& name, int32_t& index)
{
    const auto found = Globals::CamIndexByID.find(streamID);
    if (found == Globals::CamIndexByID.end() || !found->second)
        return nullptr;
    int32_t n = 0;
    if (!sameText(found->second->GetStreamName(streamID, n), name))
        return nullptr;
    index = n;
    return found->second;
}

struct NamedStream
{
    CamRef camera;
    double streamID = 0;
    int32_t index = 0;
};

// The first stream that bears the name in the stream registry's key order (a camera without a stored name
// is found by its default name too). Cameras may share a name: a request by name is for this one alone.
std::optional<NamedStream> firstStreamNamed(const QString& name)
{
    for (const auto& [id, cam] : Globals::CamIndexByID) {
        int32_t index = 0;
        if (cam && sameText(cam->GetStreamName(id, index), name))
            return NamedStream{cam, id, index};
    }
    return std::nullopt;
}

// The stream a clip asked by name is for: the camera the name index holds for it (the one that took the
// name last), else the first in the stream registry.
std::optional<NamedStream> clipStreamNamed(const QString& name)
{
    int32_t index = 0;
    if (Globals::CamIndexByName.HasKey(name))
        if (const CamRef camera = Globals::getCamByStreamName(name, index))
            return NamedStream{camera, Globals::StreamIDOf(camera->GetXML(), index), index};
    return firstStreamNamed(name);
}

// The first camera with a stream of that name starts or stops its continuous recording; false when none
// bears the name or the camera refused.
bool ManageByName(const QString& name, bool start, const QString& reason)
{
    const std::optional<NamedStream> stream = firstStreamNamed(name);
    return stream && stream->camera->manageAutoRecord(start, double(stream->index), reason);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The registry of open movies

std::shared_ptr<cCaptureMovie> GetMovie(double streamID, const QString& name)
{
    const auto& index = movieIndexByName();
    const auto it = index.find(keyOf(streamID, name));
    return it != index.end() ? it->second : nullptr;
}

std::shared_ptr<cCaptureMovie> GetMovieByName(const QString& name)
{
    const QString folded = name.toCaseFolded();
    for (const auto& [key, movie] : movieIndexByName())
        if (key.second == folded)
            return movie;
    return nullptr;
}

std::shared_ptr<cCaptureMovie> MovieOfStream(iCamInterface& camera, int32_t index)
{
    int32_t ignored = index;
    const QString name = camera.GetStreamName(double(index), ignored);
    return GetMovie(Globals::StreamIDOf(camera.GetXML(), index), QStringLiteral("auto_") + name);
}

void RegisterMovie(const std::shared_ptr<cCaptureMovie>& movie)
{
    movieIndexByName().insert_or_assign(keyOf(movie->StreamID, movie->name), movie);
}

std::shared_ptr<cCaptureMovie> UnregisterMovie(const cCaptureMovie* movie)
{
    auto& index = movieIndexByName();
    const auto it = index.find(keyOf(movie->StreamID, movie->name));
    if (it == index.end() || it->second.get() != movie)
        return nullptr;
    auto held = it->second;
    index.erase(it);
    return held;
}

std::vector<std::shared_ptr<cCaptureMovie>> OpenMovies()
{
    std::vector<std::shared_ptr<cCaptureMovie>> movies;
    for (const auto& [key, movie] : movieIndexByName())
        movies.push_back(movie);
    return movies;
}

// ---------------------------------------------------------------------------------------------------------
// The capture queue

bool AmIRecording(double streamID, const QString& streamName)
{
    for (const auto& entry : ActiveCaptures)
        if (isFor(*entry, streamID, streamName))
            return true;
    return false;
}

bool AmIRecording(const QString& streamName)
{
    for (const auto& entry : ActiveCaptures)
        if (sameText(entry->StreamName, streamName))
            return true;
    return false;
}

void ProcessCaptureQueue(double streamID, const QString& streamName, const QImage& frame)
{
    const QDateTime now = QDateTime::currentDateTime();
    QString step = QStringLiteral("0");
    try {
        for (size_t i = ActiveCaptures.size(); i-- > 0;) {
            if (i >= ActiveCaptures.size())
                continue; // a close shortened the queue
            step = stepText(1, i);
            const auto entry = ActiveCaptures[i];
            if (!isFor(*entry, streamID, streamName))
                continue;
            const auto movie = GetMovie(entry->StreamID, entry->MovieName);
            step = stepText(2, i);
            if (!movie) {
                ActiveCaptures.erase(ActiveCaptures.begin() + qsizetype(i));
                step = stepText(3, i);
                continue;
            }
            step = stepText(4, i);
            movie->AppendFrame(frame);
            step = stepText(5, i);
            if (movie->IsClosed()) {
                // Its file could not be written: it closed itself and its stream waits for a new movie.
                ActiveCaptures.erase(ActiveCaptures.begin() + qsizetype(i));
                continue;
            }
            if (!(entry->EndDate < now))
                continue;
            ActiveCaptures.erase(ActiveCaptures.begin() + qsizetype(i));
            step = stepText(6, i);
            if (entry->CloseWhenDone) {
                step = stepText(7, i);
                movie->Close(false);
                step = stepText(8, i);
            }
            if (!movie->ConstantRecording) {
                step = stepText(9, i);
                int32_t index = 0;
                if (const CamRef camera = cameraOfStream(entry->StreamID, entry->StreamName, index)) {
                    cTargetCommand command;
                    command.TargetClassType = "Unit";
                    command.TargetClassID = camera->getRecordUnitID(index);
                    step = stepText(11, i);
                    command.Command = "UCof";
                    TessavaneSupport::TessavaneSendCommand(command);
                } else {
                    TessavaneSupport::writeLog(QStringLiteral("unable to find a stream with the name of (")
                                                   + entry->StreamName + QStringLiteral(")"),
                                               QStringLiteral("tlBl"));
                }
                step = stepText(12, i);
            }
        }
    } catch (const std::exception& error) {
        Globals::DescribeError(error, QStringLiteral("ProcessCaptureQueue: ") + step);
    }
}

void CloseStaleMovies(const QDateTime& now)
{
    for (size_t n = ActiveCaptures.size(); n-- > 0;) {
        if (n >= ActiveCaptures.size())
            continue;
        const auto entry = ActiveCaptures[n];
        if (entry->EndDate.msecsTo(now) <= 60000)
            continue;
        ActiveCaptures.erase(ActiveCaptures.begin() + qsizetype(n));
        if (const auto movie = GetMovie(entry->StreamID, entry->MovieName))
            movie->Close(false);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Continuous recording

bool AutoConstantCapture(const QString& streamName, int32_t streamIndex, const CXMLRef& camera, const QString& info,
                         bool noPreroll)
{
    const QDateTime segmentEnd = QDateTime::currentDateTime().addSecs(qint64(60) * snippetMinutes());
    const QString movieName = QStringLiteral("auto_") + streamName;
    // The camera's own stream: another camera of the same name records on its own. Settings that are no
    // camera's record name no stream: the stream is the one that bears the name.
    double streamID = Globals::StreamIDOf(camera, streamIndex);
    if (!camera || !camera->ObjectExists(QStringLiteral("UniqueID"))) {
        int32_t index = 0;
        if (const CamRef named = Globals::getCamByStreamName(streamName, index))
            streamID = Globals::StreamIDOf(named->GetXML(), index);
    }

    if (const auto movie = GetMovie(streamID, movieName)) {
        const auto entry = entryFor(streamID, movieName, streamName);
        if (!entry)
            return true;
        if (!movie->ConstantRecording) {
            movie->ConstantRecording = true;
            movie->ConstantRecordingParentStreamName = streamName;
            movie->ConstantRecordingParentStreamIndex = streamIndex;
            movie->ConstantRecordingParentXML = camera;
            entry->EndDate = movie->startTime.addSecs(300);
            movie->endDate = QDateTime();
        }
        if (!info.isEmpty())
            movie->events.emplace_back(QDateTime::currentDateTime(), info);
        return true;
    }

    // A camera renamed or deleted since (its segment chain asks under the old name) starts nothing.
    int32_t index = 0;
    const CamRef cam = cameraOfStream(streamID, streamName, index);
    if (!cam)
        return false;
    const QDateTime now = QDateTime::currentDateTime();
    // Switched on (with its pre-roll or none) or the next segment (with the current picture).
    const auto movie = newQueuedMovie(streamID, streamName, now, segmentEnd, !noPreroll);
    if (!movie) {
        Restart restart;
        restart.stream = streamName;
        restart.streamID = streamID;
        restart.continuous = true;
        restart.index = streamIndex;
        restart.settings = camera;
        restartLater(restart);
        return false;
    }
    movie->ConstantRecording = true;
    movie->ConstantRecordingParentStreamName = streamName;
    movie->ConstantRecordingParentStreamIndex = streamIndex;
    movie->ConstantRecordingParentXML = camera;
    if (!info.isEmpty())
        movie->events.emplace_back(QDateTime::currentDateTime(), info);

    const CXMLRef record = cam->GetXML();
    if (noPreroll)
        appendCurrentPicture(movie, cam, index);
    else if (record && record->GetBooleanValue(QStringLiteral("DoPreroll") + QString::number(index)))
        appendPreroll(*movie, cam->getPreRollImages(index));
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Recording that stopped because its files could not be written

void ReportRecordingFailure(const QString& streamName, const QString& line)
{
    if (failing().contains(streamName.toCaseFolded()))
        return;
    failing().insert(streamName.toCaseFolded());
    TessavaneSupport::writeLog(line, QStringLiteral("tlBl"), Globals::StreamLogSource(streamName));
}

void RecordingWorks(const QString& streamName)
{
    failing().remove(streamName.toCaseFolded());
}

void RestartLater(const cCaptureMovie& movie)
{
    Restart restart;
    restart.streamID = movie.StreamID;
    restart.continuous = movie.ConstantRecording;
    if (restart.continuous) {
        restart.stream = movie.ConstantRecordingParentStreamName;
        restart.index = movie.ConstantRecordingParentStreamIndex;
        restart.settings = movie.ConstantRecordingParentXML;
    } else {
        restart.stream = movie.name.mid(int(qstrlen("auto_")));
        restart.clipEnd = movie.endDate;
        if (!restart.clipEnd.isValid())
            return;
    }
    restartLater(restart);
}

int PendingRestarts()
{
    return int(restarts().size());
}

void RestartStoppedRecordings(const QDateTime& now)
{
    std::vector<Restart> waiting;
    for (const auto& [key, restart] : restarts())
        waiting.push_back(restart);
    for (const Restart& restart : waiting) {
        restarts().erase(keyOf(restart.streamID, restart.stream));
        // Recording again by other means (a new clip, switched on anew): nothing to do.
        if (GetMovie(restart.streamID, QStringLiteral("auto_") + restart.stream))
            continue;
        if (restart.continuous) {
            if (restart.settings
                && restart.settings->GetBooleanValue(QStringLiteral("RecordALL") + QString::number(restart.index)))
                AutoConstantCapture(restart.stream, restart.index, restart.settings, QString(), true);
            continue;
        }
        int32_t index = 0;
        const CamRef camera = cameraOfStream(restart.streamID, restart.stream, index);
        if (!(now < restart.clipEnd)) {
            // The clip is over without a movie to end it: the recording unit goes off as it would have.
            if (camera)
                sendUnitCommand(*camera, index, "UCof");
            continue;
        }
        if (!camera)
            continue;
        const auto movie = newQueuedMovie(restart.streamID, restart.stream, now, restart.clipEnd, false);
        if (!movie) {
            restartLater(restart);
            continue;
        }
        movie->endDate = restart.clipEnd;
        appendCurrentPicture(movie, camera, index);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Start-up, quit, the server's record command and the Apple events

void InitCapture()
{
    movieIndexByName();
    recordingUnitIndex.clear();
    if (!stagnantMovieScanner)
        stagnantMovieScanner = new cNoFrameTimer(QCoreApplication::instance());
    PictureManipulation::setupCoreImage();
}

void CompleteAllMovies()
{
    while (!ActiveCaptures.empty()) {
        const auto entry = ActiveCaptures.front();
        ActiveCaptures.erase(ActiveCaptures.begin());
        if (const auto movie = GetMovie(entry->StreamID, entry->MovieName))
            movie->Close(true);
    }
    // Movies without an entry (their entry was taken away) are finished as well, so no file stays temporary.
    for (const auto& movie : OpenMovies())
        movie->Close(true);
    // No movie is left under its temporary name, nor without its event file.
    cCaptureMovie::CompleteFinishing();
    // Quitting: nothing starts again.
    restarts().clear();
    failing().clear();
}

void RecordFromCommand(const cTargetCommand& command)
{
    if (!command.keyedData) {
        TessavaneSupport::writeLog(QStringLiteral("record from command received with no data"));
        return;
    }
    const auto found = Globals::CamIndexByID.find(command.TargetClassID);
    if (found == Globals::CamIndexByID.end() || !found->second) {
        TessavaneSupport::writeLog(QStringLiteral("no stream could be found at id: ") +
                                   QString::fromLatin1(TextForms::FormatNumber(command.TargetClassID, 0)));
        return;
    }
    const CXMLRef& data = command.keyedData;
    ClipRequest request;
    request.camera = found->second;
    request.streamID = command.TargetClassID;
    request.stream = request.camera->GetStreamName(command.TargetClassID, request.index);
    if (data->ObjectExists(QStringLiteral("Valu")))
        request.end = QDateTime::currentDateTime().addSecs(data->GetIntegerValue(QStringLiteral("Valu")));
    const bool hasText = data->ObjectExists(QStringLiteral("DATA"));
    request.text = data->GetStringValue(QStringLiteral("DATA"));
    request.textForOpen = !request.text.isEmpty();
    request.textForNew = hasText;
    RecordClip(request);
}

bool RecordFromAE(const cAppleEvent& event)
{
    const QString name = Globals::UTF8StringParam(event, QStringLiteral("----"));
    // The camera first: a name no camera carries starts nothing and makes no folder.
    const std::optional<NamedStream> stream = clipStreamNamed(name);
    if (!stream) {
        TessavaneSupport::writeLog(QStringLiteral("record from verb cannot find a stream named (") + name +
                                       QStringLiteral(")"),
                                   QStringLiteral("tlBl"));
        TessavaneSupport::writeLog(QStringLiteral("encoding of name=UTF-8"), QStringLiteral("tlBl"));
        return false;
    }
    ClipRequest request;
    const int32_t length = event.IntegerParam(QStringLiteral("Lngt"));
    if (length > 0)
        request.end = QDateTime::currentDateTime().addSecs(length);
    request.text = Globals::UTF8StringParam(event, QStringLiteral("Info"));
    request.textForOpen = request.textForNew = !request.text.isEmpty();
    request.camera = stream->camera;
    request.streamID = stream->streamID;
    request.index = stream->index;
    // The stream's own spelling, so that the movie lands in the folder its camera's other movies use.
    int32_t index = stream->index;
    request.stream = stream->camera->GetStreamName(stream->streamID, index);
    return RecordClip(request);
}

bool startContinualRecordingAE(const cAppleEvent& event)
{
    return ManageByName(Globals::UTF8StringParam(event, QStringLiteral("----")), true,
                        Globals::UTF8StringParam(event, QStringLiteral("Info")));
}

bool stopContinualRecordingAE(const cAppleEvent& event)
{
    return ManageByName(Globals::UTF8StringParam(event, QStringLiteral("----")), false, QString());
}

} // namespace MovieCapture
