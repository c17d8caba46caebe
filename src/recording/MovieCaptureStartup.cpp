#include "recording/MovieCaptureStartup.h"

#include "app/AppleEvents.h"
#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "liveview/PictureManipulation.h"

namespace MovieCapture {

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
    // No capture queue exists yet, so no movie is open.
}

// Stands in until recording's own definition is linked in (weak, so that one wins).
[[gnu::weak]] bool AutoConstantCapture(const QString&, int32_t, const CXMLRef&, const QString&, bool)
{
    return false;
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
