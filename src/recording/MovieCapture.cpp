#include "recording/MovieCapture.h"

#include "app/AppleEvents.h"
#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "link/cTargetCommand.h"
#include "liveview/PictureManipulation.h"
#include "recording/cCaptureMovie.h"
#include "recording/cCaptureQueueIndex.h"
#include "settings/TextForms.h"
#include "settings/XMLModule.h"

#include <QHash>

#include <exception>

namespace MovieCapture {

std::map<double, CamRef> recordingUnitIndex;

void RecordFromCommand(const cTargetCommand& command)
{
    if (!command.keyedData) {
        TessavaneSupport::writeLog(QStringLiteral("record from command received with no data"));
        return;
    }
    const auto found = Globals::CamIndexByID.find(command.TargetClassID);
    if (found == Globals::CamIndexByID.end()) {
        TessavaneSupport::writeLog(QStringLiteral("no stream could be found at id: ") +
                                   QString::fromLatin1(TextForms::FormatNumber(command.TargetClassID, 0)));
        return;
    }
    // Starting or lengthening the clip comes with the movie writer.
}

// ---------------------------------------------------------------------------------------------------------
// The capture queue and the open movies

std::vector<std::shared_ptr<cCaptureQueueIndex>> ActiveCaptures;

namespace {

QHash<QString, std::shared_ptr<cCaptureMovie>>& movieIndexByName()
{
    static QHash<QString, std::shared_ptr<cCaptureMovie>> index;
    return index;
}

QString movieKey(const QString& name)
{
    return name.toCaseFolded();
}

// "stage.index" read as a number, as the error report shows it (4.3; 4 for index 0; 4.1 for index 10).
QString stepText(int stage, size_t index)
{
    return QString::number(QStringLiteral("%1.%2").arg(stage).arg(index).toDouble());
}

} // namespace

std::shared_ptr<cCaptureMovie> GetMovieByName(const QString& name)
{
    return movieIndexByName().value(movieKey(name));
}

void RegisterMovie(const std::shared_ptr<cCaptureMovie>& movie)
{
    movieIndexByName().insert(movieKey(movie->name), movie);
}

std::shared_ptr<cCaptureMovie> UnregisterMovie(const cCaptureMovie* movie)
{
    auto& index = movieIndexByName();
    const auto it = index.find(movieKey(movie->name));
    if (it == index.end() || it->get() != movie)
        return nullptr;
    auto held = *it;
    index.erase(it);
    return held;
}

bool AmIRecording(const QString& streamName)
{
    for (const auto& entry : ActiveCaptures)
        if (entry->StreamName.compare(streamName, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void ProcessCaptureQueue(const QString& streamName, const QImage& frame)
{
    const QDateTime now = QDateTime::currentDateTime();
    QString step = QStringLiteral("0");
    try {
        for (size_t i = ActiveCaptures.size(); i-- > 0;) {
            if (i >= ActiveCaptures.size())
                continue; // a close shortened the queue
            step = stepText(1, i);
            const auto entry = ActiveCaptures[i];
            if (entry->StreamName.compare(streamName, Qt::CaseInsensitive) != 0)
                continue;
            const auto movie = GetMovieByName(entry->MovieName);
            step = stepText(2, i);
            if (!movie) {
                ActiveCaptures.erase(ActiveCaptures.begin() + qsizetype(i));
                step = stepText(3, i);
                continue;
            }
            step = stepText(4, i);
            movie->AppendFrame(frame);
            step = stepText(5, i);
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
                if (const CamRef camera = Globals::getCamByStreamName(entry->StreamName, index)) {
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

bool AutoConstantCapture(const QString& streamName, int32_t streamIndex, const CXMLRef& camera, const QString& info,
                         bool noPreroll)
{
    const QDateTime now = QDateTime::currentDateTime();
    const int32_t minutes = XMLModule::XMLRoot ? XMLModule::XMLRoot->GetIntegerValue(QStringLiteral("snippetlength"), 5) : 5;
    const QDateTime segmentEnd = now.addSecs(qint64(60) * minutes);
    const QString movieName = QStringLiteral("auto_") + streamName;

    if (const auto movie = GetMovieByName(movieName)) {
        std::shared_ptr<cCaptureQueueIndex> entry;
        for (const auto& e : ActiveCaptures)
            if (e->MovieName.compare(movieName, Qt::CaseInsensitive) == 0
                && e->StreamName.compare(streamName, Qt::CaseInsensitive) == 0) {
                entry = e;
                break;
            }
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

    // A new segment. The movie's files are the movie writer's; here it is registered and queued.
    auto movie = std::make_shared<cCaptureMovie>();
    movie->name = movieName;
    movie->SetupMovie();
    auto entry = std::make_shared<cCaptureQueueIndex>();
    entry->MovieName = movieName;
    entry->StreamName = streamName;
    entry->CloseWhenDone = true;
    entry->EndDate = segmentEnd;
    ActiveCaptures.push_back(entry);
    movie->ConstantRecording = true;
    movie->ConstantRecordingParentStreamName = streamName;
    movie->ConstantRecordingParentStreamIndex = streamIndex;
    movie->ConstantRecordingParentXML = camera;
    if (!info.isEmpty())
        movie->events.emplace_back(QDateTime::currentDateTime(), info);

    int32_t index = 0;
    const CamRef cam = Globals::getCamByStreamName(streamName, index);
    if (!cam)
        return true; // no camera under that name: the segment waits for frames that never come
    const CXMLRef record = cam->GetXML();
    if (noPreroll) {
        movie->AppendFrame(cam->GetImage(double(index)));
    } else if (record && record->GetBooleanValue(QStringLiteral("DoPreroll") + QString::number(index))) {
        const std::vector<QImage> ring = cam->getPreRollImages(index);
        for (auto it = ring.rbegin(); it != ring.rend(); ++it)
            movie->AppendFrame(*it);
    }
    return true;
}

namespace {

// Walks the registry in its key order for the first camera with a stream of that name.
bool ManageByName(const QString& name, bool start, const QString& reason)
{
    for (const auto& [id, cam] : Globals::CamIndexByID) {
        if (!cam)
            continue;
        int32_t index = 0;
        if (cam->GetStreamName(id, index).compare(name, Qt::CaseInsensitive) == 0) {
            cam->manageAutoRecord(start, double(index), reason);
            return true;
        }
    }
    return false;
}

} // namespace

void InitCapture()
{
    // The open-movie index, the recording-unit index, the stale-clip timer and the movie writer are
    // recording's; the image helper is set up last.
    PictureManipulation::setupCoreImage();
}

void CompleteAllMovies()
{
    while (!ActiveCaptures.empty()) {
        const auto entry = ActiveCaptures.front();
        ActiveCaptures.erase(ActiveCaptures.begin());
        if (const auto movie = GetMovieByName(entry->MovieName))
            movie->Close(true);
    }
}

bool RecordFromAE(const cAppleEvent& event)
{
    const QString name = Globals::UTF8StringParam(event, QStringLiteral("----"));
    int32_t index = 0;
    if (!Globals::getCamByStreamName(name, index)) {
        TessavaneSupport::writeLog(QStringLiteral("record from verb cannot find a stream named (") + name +
                                       QStringLiteral(")"),
                                   QStringLiteral("tlBl"));
        TessavaneSupport::writeLog(QStringLiteral("encoding of name=UTF-8"), QStringLiteral("tlBl"));
    }
    // The clip itself ("Lngt" seconds, note "Info") is started by the capture queue.
    return true;
}

bool startContinualRecordingAE(const cAppleEvent& event)
{
    return ManageByName(event.StringParam(QStringLiteral("----")), true, event.StringParam(QStringLiteral("Info")));
}

bool stopContinualRecordingAE(const cAppleEvent& event)
{
    return ManageByName(event.StringParam(QStringLiteral("----")), false, QString());
}


} // namespace MovieCapture
