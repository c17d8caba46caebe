/*
 * Keeps the registries that lead from a stream ID or stream name to its camera, and feeds
 * subscribed streams to the server. LoadCameras hands each camera record to the factory for its
 * type; lookups then go through CamIndexByID and CamIndexByName until UnregisterCamera clears a
 * camera out of them. A subscription enters the stream's ID in gStreamSubscribers and is answered
 * at once, and manageStreamSubscriptions later sends frames for the IDs in that set. Before
 * sending, it samples the link's backlog and drops the frame while the link stays congested.
 */
#include "app/Globals.h"

#include "drivers/hnc210/HNC210Globals.h"
#include "drivers/hnc210/HNC210Socket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "drivers/jpegrefresh/JPEGRefreshSocketGlobals.h"
#include "drivers/ip9100/IP9100Globals.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "drivers/mjpeg/MJPEGGlobals.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/rtsp/RTSPGlobals.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "link/cTessavaneSocket.h"
#include "recording/MovieCapture.h"

#include <algorithm>

namespace Globals {

std::map<double, CamRef> CamIndexByID;
CamNameIndex CamIndexByName;
CXMLRef CamXML;
std::set<double> gStreamSubscribers;
// Starting from zeros means that at least five samples must be taken before congestion can be
// reported.
std::array<int64_t, 5> latencyTest{};
int32_t SkippedFrames = 0;
bool resavePreferencesAfterLoad = false;

// ---------------------------------------------------------------------------------------------------------
// Stream-name dictionary

namespace {

bool sameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

bool CamNameIndex::HasKey(const QString& name) const
{
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameName(e.name, name); });
}

std::vector<CamRef> CamNameIndex::Values(const QString& name) const
{
    std::vector<const Entry*> found;
    for (const Entry& e : entries_)
        if (sameName(e.name, name))
            found.push_back(&e);
    // Every SetValue draws a new number from taken_, so no two entries tie and the order is
    // definite. The pointers stay valid because entries_ is not changed while they are in use.
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->taken > b->taken; });
    std::vector<CamRef> cams;
    for (const Entry* e : found)
        cams.push_back(e->cam);
    return cams;
}

CamRef CamNameIndex::Value(const QString& name) const
{
    const std::vector<CamRef> cams = Values(name);
    return cams.empty() ? nullptr : cams.front();
}

void CamNameIndex::SetValue(const QString& name, const CamRef& cam)
{
    for (Entry& e : entries_) {
        // The same camera under the same name only gets a newer number, so a pair is never entered
        // twice. Say A takes "Door" (1) and B takes "door" (2): Value gives B, and entering A
        // again (3) makes it A without adding an entry.
        if (sameName(e.name, name) && e.cam == cam) {
            e.taken = ++taken_;
            return;
        }
    }
    // The name keeps the spelling and the place it first came with.
    const auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return sameName(e.name, name); });
    entries_.push_back({first != entries_.end() ? first->name : name, cam, ++taken_});
}

void CamNameIndex::Remove(const QString& name)
{
    std::erase_if(entries_, [&](const Entry& e) { return sameName(e.name, name); });
}

void CamNameIndex::Remove(const QString& name, const iCamInterface* cam)
{
    std::erase_if(entries_, [&](const Entry& e) { return sameName(e.name, name) && e.cam.get() == cam; });
}

int CamNameIndex::Count() const
{
    // Counts distinct names, not entries: two cameras sharing one name count as 1.
    return int(Keys().size());
}

QStringList CamNameIndex::Keys() const
{
    QStringList keys;
    for (const Entry& e : entries_)
        if (!keys.contains(e.name, Qt::CaseInsensitive))
            keys << e.name;
    return keys;
}

void CamNameIndex::Clear()
{
    entries_.clear();
}

void CamNameIndex::RemoveCamera(const iCamInterface* cam)
{
    std::erase_if(entries_, [cam](const Entry& e) { return e.cam.get() == cam; });
}

// ---------------------------------------------------------------------------------------------------------
// Registry

namespace {

struct CameraKind
{
    const char* type;
    CameraFactory factory;
};

// The five kinds in the order a record's "Type" is compared with them. Each driver puts its factory here
// when it is built (MJPEGGlobals::CreateMJPEGFromXML and so on); until then its records are skipped.
std::vector<CameraKind>& cameraKinds()
{
    // Built on the first call, so the table is ready whenever a factory is registered. It is
    // returned by reference because RegisterCameraFactory changes it in place.
    static std::vector<CameraKind> kinds = {
        {"IP9100", &IP9100Globals::CreateIP9100FromXML},
        {"HNC210", &HNC210Globals::CreateHNC210FromXML},
        {"MJPEG", &MJPEGGlobals::CreateMJPEGFromXML},
        {"JPEGRefresh", &JPEGRefreshSocketGlobals::CreateJPEGRefreshFromXML},
        {"RTSP", &RTSPGlobals::CreateRTSPFromXML},
    };
    return kinds;
}

} // namespace

void RegisterCameraFactory(const QString& type, CameraFactory factory)
{
    for (CameraKind& kind : cameraKinds())
        if (type.compare(QLatin1String(kind.type), Qt::CaseInsensitive) == 0)
            kind.factory = std::move(factory);
}

void LoadCameras()
{
    if (!CamXML)
        return;
    const int32_t count = CamXML->GetContainerCount(QStringLiteral("Camera"));
    // Containers are numbered from 1, so the last valid index is count itself.
    for (int32_t i = 1; i <= count; ++i) {
        const CXMLRef record = CamXML->GetContainer(QStringLiteral("Camera"), i);
        if (!record)
            continue;
        const QString type = record->GetStringValue(QStringLiteral("Type"));
        for (const CameraKind& kind : cameraKinds()) {
            if (type.compare(QLatin1String(kind.type), Qt::CaseInsensitive) != 0)
                continue;
            // The registries keep the camera; nothing is kept here.
            if (kind.factory)
                kind.factory(record);
            // A type matches one kind at most; the search ends here even when that kind has no
            // factory.
            break;
        }
    }
}

QString StreamLogSource(const QString& streamName, double streamID)
{
    // An ID of 0 stands for unknown and goes straight to the name; so does an ID that is not
    // registered. A known ID wins over the name, since several cameras may share the name.
    const auto byID = streamID != 0 ? CamIndexByID.find(streamID) : CamIndexByID.end();
    const CamRef camera = byID != CamIndexByID.end() ? byID->second : CamIndexByName.Value(streamName);
    return camera ? camera->LogSource() : QString();
}

CamRef getCamByStreamName(const QString& name, int32_t& index)
{
    // Names are held as Unicode text throughout, so there is never an encoding to settle first.
    if (!CamIndexByName.HasKey(name)) {
        TessavaneSupport::writeLog(QStringLiteral("cam index by name has no entry for (") + name + QStringLiteral(")"));
        for (const QString& key : CamIndexByName.Keys())
            TessavaneSupport::writeLog(key, QStringLiteral("tlBl"), key); // each as that camera's: none folds into another
        return nullptr;
    }
    for (const CamRef& camera : CamIndexByName.Values(name)) {
        if (!camera) {
            TessavaneSupport::writeLog(QStringLiteral("the entry named (") + name +
                                       QStringLiteral(") is not an iCamInterface object"));
            return nullptr;
        }
        // An entry only says that the camera was once given this name, so its present stream names
        // are compared too. A camera that no longer bears the name is passed over for the one that
        // took it next latest. The caller's index is written only on a match.
        const int32_t count = camera->GetStreamCount();
        for (int32_t j = 0; j < count; ++j) {
            int32_t ignored = 0;
            if (camera->GetStreamName(j, ignored).compare(name, Qt::CaseInsensitive) == 0) {
                index = j;
                return camera;
            }
        }
    }
    return nullptr;
}

double StreamIDOf(const CXMLRef& record, int32_t index)
{
    // A record with UniqueID 1200 gives its stream 2 the ID 1202, so the IDs of a camera with
    // several streams are consecutive.
    return record ? record->GetDoubleValue(QStringLiteral("UniqueID")) + index : 0.0;
}

void UnregisterCamera(const iCamInterface* cam)
{
    // The whole map is scanned because a camera may be entered under several stream IDs. The
    // pointer is only compared, never followed: dropping these references may destroy the camera
    // partway through, and the later steps must still work.
    std::erase_if(CamIndexByID, [cam](const auto& entry) { return entry.second.get() == cam; });
    CamIndexByName.RemoveCamera(cam);
    std::erase_if(MovieCapture::recordingUnitIndex, [cam](const auto& entry) { return entry.second.get() == cam; });
}

// ---------------------------------------------------------------------------------------------------------
// Stream subscriptions

namespace {

// Rewrites the stream's shared-memory export from the camera's current frame, choosing by driver class.
// Each driver class adds its branch here (IP9100Socket first, with the input from its GetStreamName, then
// JPEGRefreshSocket, RTSPSocket, MJPEGSocket, HNC210Socket). False: a class outside the list.
bool rewriteExport(const CamRef& camera, double streamID)
{
    if (auto* ip9100 = dynamic_cast<IP9100Socket*>(camera.get())) {
        int32_t index = 0;
        // Called for the index it fills in, not for the name: this driver's export is written per
        // input, and only the ID tells which input is meant.
        ip9100->GetStreamName(streamID, index);
        ip9100->updateSharedMemory(index);
        return true;
    }
    if (auto* rtsp = dynamic_cast<RTSPSocket*>(camera.get())) {
        rtsp->updateSharedMemory();
        return true;
    }
    if (auto* jpegRefresh = dynamic_cast<JPEGRefreshSocket*>(camera.get())) {
        jpegRefresh->updateSharedMemory();
        return true;
    }
    if (auto* mjpeg = dynamic_cast<MJPEGSocket*>(camera.get())) {
        mjpeg->updateSharedMemory();
        return true;
    }
    if (auto* hnc210 = dynamic_cast<HNC210Socket*>(camera.get())) {
        hnc210->updateSharedMemory();
        return true;
    }
    return false;
}

bool serverIsLocal()
{
    using TessavaneTargetModule::TessavaneSocket;
    // Without a socket the reply is dropped anyway; no picture is needed for it.
    if (!TessavaneSocket)
        return true;
    const QString address = TessavaneSocket->RemoteAddress();
    // The replaceable test takes precedence when one is set; otherwise the loopback test decides.
    return ServerAddressIsLocal ? ServerAddressIsLocal(address) : TessavaneTargetModule::IsLocalAddress(address);
}

cTargetCommand frameNotice(double streamID)
{
    // Used for both the subscription reply and later frames, so the two differ only in the picture
    // they carry.
    cTargetCommand notice;
    notice.Command = QByteArrayLiteral("SFrm");
    notice.TargetClassType = QByteArrayLiteral("Vide");
    notice.TargetClassID = streamID;
    return notice;
}

} // namespace

std::function<bool(const QString&)> ServerAddressIsLocal;

void subscribeToStream(const cTargetCommand& command)
{
    const double id = command.TargetClassID;
    // True only when the ID was not yet in the set. A repeated subscription skips the export
    // rewrite but is still answered. The ID is entered before the camera is looked up, so a stream
    // without a camera stays subscribed and gets frames once some arrive.
    const bool first = gStreamSubscribers.insert(id).second;
    const auto found = CamIndexByID.find(id);
    const CamRef camera = found != CamIndexByID.end() ? found->second : nullptr;
    // The export is rewritten before the reply goes out, so a local server told of the stream
    // finds the current frame in shared memory.
    if (first && camera && !rewriteExport(camera, id))
        TessavaneSupport::writeLog(QStringLiteral("unknown connection type in subscribeToStream."));

    cTargetCommand reply = frameNotice(id);
    // A remote server gets the picture in the reply; without a camera there is none to give.
    if (serverIsLocal() || !camera) {
        reply.SetDataFromJPEGData(QByteArray());
        TessavaneSupport::TessavaneSendCommand(reply);
        return;
    }
    // As a snapshot's: an adjusted stream's picture is adjusted (made on the helper's queue when it is not
    // yet), and the reply goes on the connection it was asked on once it is there.
    cCameraDriver::AskImageDataOf(camera, id, TessavaneTargetModule::TessavaneSocket.get(),
                                  [reply = std::move(reply)](QByteArray jpeg) mutable {
                                      reply.SetDataFromJPEGData(jpeg);
                                      TessavaneSupport::TessavaneSendCommand(reply);
                                  });
}

void unsubscribeFromStream(const cTargetCommand& command)
{
    gStreamSubscribers.erase(command.TargetClassID);
}

bool RecordLatencySample(int64_t unsent)
{
    constexpr int64_t congested = 75000;
    int high = 0;
    // Shifts from the old end so that no sample is overwritten before it has been copied. Stopping
    // at 1 also keeps the unsigned index from wrapping below zero.
    for (size_t i = 4; i >= 1; --i) {
        latencyTest[i] = latencyTest[i - 1];
        if (latencyTest[i] > congested)
            ++high;
    }
    latencyTest[0] = unsent;
    if (latencyTest[0] > congested)
        ++high;
    // All five samples must exceed the limit. With 80000, 90000, 76000, 80000 held and 80000
    // arriving, the answer is true; a sample of exactly 75000 does not count as high, and it keeps
    // the answer false for that call and the next four.
    return high == 5;
}

void manageStreamSubscriptions(double streamID, const QByteArray& jpeg)
{
    // Checked before the sample is taken, so frames nobody subscribed to do not move the window.
    // The window is shared by all streams: it describes the link, not one camera.
    if (!gStreamSubscribers.contains(streamID))
        return;
    if (!TessavaneTargetModule::TessavaneSocket)
        return;
    if (RecordLatencySample(TessavaneTargetModule::TessavaneSocket->BytesLeftToSend())) {
        // The frame is dropped, not queued; the sample has still been recorded, so sending resumes
        // as soon as one reading is at or below the limit.
        ++SkippedFrames;
        return;
    }
    cTargetCommand notice = frameNotice(streamID);
    notice.SetDataFromJPEGData(jpeg);
    TessavaneSupport::TessavaneSendCommand(notice);
}

} // namespace Globals
