#include "link/TessavaneSupport.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/ip9100/IP9100Socket.h"
#include "link/CameraAPI.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "link/cTessavaneSocket.h"
#include "liveview/FrameOverlays.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"
#include "motion/MotionSensingSupport.h"
#include "motion/cFoscamLogScanner.h"
#include "recording/MovieCapture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QVersionNumber>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>
#include <optional>

using TessavaneTargetModule::TessavaneShowStatus;
using TessavaneTargetModule::TessavaneSocket;

namespace TessavaneSupport {

LaterPtr<cTessavaneReconnectTimer> TessavaneReconnectTimer;

namespace {

// The picture adjustments the server sees, in the order they are announced.
const char* const AnnouncedAdjustments[] = {
    "VFlip",     "DoScale",         "scaleValue",   "DoDenoise",          "NoiseLevel", "noiseSharpness", "blur",
    "blurRadius", "DoLevels",       "highlightAmount", "shadowAmount", "shadowRadiusAmount", "doExposure", "exposure",
};

bool onMainThread()
{
    return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void sendLogPacket(const QString& message, const QString& code)
{
    cTargetCommand command;
    command.TargetClassType = QByteArrayLiteral("Sysm");
    command.Command = QByteArrayLiteral("WLog");
    command.SetDataFromString(code + message);
    TessavaneSendCommand(command);
}

// Snapshot replies leave in the order their requests came (a reply names only the requester): one that
// is ready waits for those asked before it, but never longer than the helper's reply time-out; then the
// ones it waits for go as a time-out leaves them. A reply goes only on the connection it was asked on.
struct PendingSnap
{
    cTargetCommand reply;
    std::weak_ptr<cTessavaneSocket> connection;
    std::weak_ptr<iCamInterface> camera;
    double stream = 0;
    bool ready = false;
    bool dropped = false; // its answer never comes: the camera or the connection went first
    bool givingUp = false; // its time is up: the stand-in is being made
    std::chrono::steady_clock::time_point readyAt;
};
std::deque<std::shared_ptr<PendingSnap>> gPendingSnaps;
QPointer<QTimer> gSnapWaitTimer; // ends the wait of the oldest ready reply held back

bool onCurrentConnection(const PendingSnap& snap)
{
    return snap.connection.lock() == TessavaneSocket;
}

std::chrono::milliseconds snapWaitLimit()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(PictureManipulation::ReplyWait());
}

void snapWaitOver();

// Times the wait of the oldest ready reply held back behind one still being made.
void timeSnapWait()
{
    // Only a reply held back by one whose answer is still awaited waits on the timer; one behind replies
    // being given up goes when their stand-ins are made.
    std::optional<std::chrono::steady_clock::time_point> oldest;
    bool awaited = false;
    for (const auto& snap : gPendingSnaps) {
        if (!snap->ready && !snap->dropped && !snap->givingUp)
            awaited = true;
        else if (snap->ready && awaited && (!oldest || snap->readyAt < *oldest))
            oldest = snap->readyAt;
    }
    if (!oldest) {
        if (gSnapWaitTimer)
            gSnapWaitTimer->stop();
        return;
    }
    if (!gSnapWaitTimer) {
        if (!QCoreApplication::instance())
            return;
        gSnapWaitTimer = new QTimer(QCoreApplication::instance());
        gSnapWaitTimer->setSingleShot(true);
        QObject::connect(gSnapWaitTimer, &QTimer::timeout, gSnapWaitTimer, [] { snapWaitOver(); });
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*oldest + snapWaitLimit()
                                                                   - std::chrono::steady_clock::now());
    gSnapWaitTimer->start(std::max<std::chrono::milliseconds>(left, std::chrono::milliseconds::zero()));
}

void sendReadySnaps()
{
    static bool sending = false;
    if (sending)
        return;
    sending = true;
    while (!gPendingSnaps.empty()) {
        const std::shared_ptr<PendingSnap> front = gPendingSnaps.front();
        // One asked on a connection since lost goes with it, made or not.
        const bool current = onCurrentConnection(*front);
        if (current && !front->ready && !front->dropped)
            break;
        gPendingSnaps.pop_front();
        if (current && front->ready)
            TessavaneSendCommand(front->reply);
    }
    sending = false;
    timeSnapWait();
}

// What an ask still waiting on the helper gives when the helper's time is up: as for a frame the helper
// could not serve, the stream's last adjusted picture while fresh, else the time-out picture, encoded as the
// stream's adjusted pictures are (a large picture off the event loop). Dropped when its camera has gone.
void giveUpSnap(const std::shared_ptr<PendingSnap>& snap)
{
    const CamRef camera = snap->camera.lock();
    auto* driver = dynamic_cast<cCameraDriver*>(camera.get());
    if (!camera || (driver && driver->IsDeleted())) {
        snap->dropped = true;
        return;
    }
    int32_t index = 0;
    camera->GetStreamName(snap->stream, index);
    const int quality = PictureManipulation::OrderFor(*camera, index, false).quality;
    snap->givingUp = true;
    auto standIn = [snap, quality](QByteArray bytes) {
        if (snap->ready || snap->dropped)
            return; // its own answer came meanwhile
        if (bytes.isEmpty())
            bytes = cJPEGCodec().Encode(PictureManipulation::TimeoutPicture(), quality);
        snap->reply.SetDataFromJPEGData(bytes);
        snap->ready = true;
        snap->readyAt = std::chrono::steady_clock::now();
        sendReadySnaps();
    };
    if (driver)
        driver->AskFreshAdjustedData(snap->stream, std::move(standIn));
    else
        standIn(QByteArray());
}

// A ready reply has waited its limit: those asked before it that are still being made go now.
void snapWaitOver()
{
    const auto now = std::chrono::steady_clock::now();
    size_t last = gPendingSnaps.size();
    for (size_t i = 0; i < gPendingSnaps.size(); ++i)
        if (gPendingSnaps[i]->ready && now - gPendingSnaps[i]->readyAt >= snapWaitLimit())
            last = i;
    if (last < gPendingSnaps.size()) {
        // A copy: a stand-in made at once sends the replies before it.
        const std::vector<std::shared_ptr<PendingSnap>> before(gPendingSnaps.begin(),
                                                               gPendingSnaps.begin() + std::ptrdiff_t(last));
        for (const auto& snap : before)
            if (!snap->ready && !snap->dropped && !snap->givingUp && onCurrentConnection(*snap))
                giveUpSnap(snap);
    }
    sendReadySnaps();
}

// Held by the answer's callback: when that goes unanswered, its place in the order is given up.
struct SnapSlot
{
    std::shared_ptr<PendingSnap> pending;
    ~SnapSlot()
    {
        if (!pending || pending->ready)
            return;
        pending->dropped = true;
        if (onMainThread())
            sendReadySnaps();
    }
};

void setLinkState(int32_t state)
{
    if (TessavaneSocket)
        TessavaneSocket->ConnectionState = state;
}

// A camera that has lost its record aborts the announcement with an exception, not a crash.
CXMLRef recordOf(const CamRef& camera)
{
    CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    return record;
}

// Sends a "Sysm" packet whose payload is the tree.
void sendSysmTree(const char* code, const CXMLRef& tree)
{
    cTargetCommand command;
    command.TargetClassType = QByteArrayLiteral("Sysm");
    command.Command = code;
    command.SetDataFromPlist(tree);
    TessavaneSendCommand(command);
}

CXMLRef streamEntry(const CamRef& camera, double stream)
{
    CXMLRef entry = CXML::Create(QStringLiteral("VideoStream"));
    const CXMLRef record = recordOf(camera);
    int32_t index = 0;
    const QString name = camera->GetStreamName(stream, index);
    entry->SetStringValue(QStringLiteral("Name"), name);
    entry->SetDoubleValue(QStringLiteral("UniqueID"), record->GetDoubleValue(QStringLiteral("UniqueID")) + index);
    entry->SetBooleanValue(QStringLiteral("Enabled"), camera->GetStreamEnabled(stream));
    const QString suffix = QString::number(index);
    for (const char* key : AnnouncedAdjustments) {
        const QString adjustment = QString::fromLatin1(key);
        if (const auto value = record->RawValue(adjustment + suffix))
            entry->SetRawValue(adjustment.toUtf8(), *value);
    }
    return entry;
}

// Multi-input video servers switch one input and answer nothing: the input reports itself on with its
// next frame. False for every other camera.
bool switchVideoServerInput(const CamRef& camera, double id, bool on)
{
    auto* server = dynamic_cast<IP9100Socket*>(camera.get());
    if (!server)
        return false;
    int32_t index = 0;
    const QString name = server->GetStreamName(id, index);
    writeLog((on ? QStringLiteral("got ON for IP9100 stream ") : QStringLiteral("got OFF for IP9100 stream ")) + name,
             QStringLiteral("tlBl"), server->LogSource());
    server->SetStreamEnabled(id, on);
    return true;
}

// The log sink's way to the server: a "Sysm" "WLog" packet, sent from the main thread.
void forwardLog(const QString& message, const QString& code)
{
    if (!QCoreApplication::instance())
        return;
    if (onMainThread())
        sendLogPacket(message, code);
    else
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [message, code] { sendLogPacket(message, code); }, Qt::QueuedConnection);
}

const bool logForwarderInstalled = (LogSink::SetForwarder(&forwardLog), true);

} // namespace

void TessavaneWriteRemoteLog(const QString& message)
{
    writeLog(message, QStringLiteral("tlBl"));
}

void TessavaneSendCommand(cTargetCommand& command)
{
    if (!TessavaneSocket) {
        TessavaneShowStatus(QStringLiteral("no connection, command not sent"));
        return;
    }
    if (!TessavaneSocket->IsConnected()) {
        TessavaneShowStatus(QStringLiteral("connection to Tessavane is invalid"));
        return;
    }
    TessavaneSocket->Write(command.MakeRawCommandString());
    TessavaneSocket->outCOunt += 1;
}

void TessavaneSendCommand(cTargetCommand&& command)
{
    TessavaneSendCommand(command);
}

void HandleIncomingCommand(const cTargetCommand& command)
{
    const QByteArray& type = command.TargetClassType;
    const QByteArray& code = command.Command;
    auto is = [](const QByteArray& field, const char* wanted) { return cTargetCommand::CodeIs(field, wanted); };
    // A target ID that is not a number names no stream or unit: the registries, ordered by ID, would take
    // it for whichever entry a search meets first.
    const bool namesNothing = std::isnan(command.TargetClassID);

    if (is(type, "Sysm")) {
        if (is(code, "Apas")) {
            TessavaneShowStatus(QStringLiteral("sending authentication"));
            TessavaneSendAuth(command);
        } else if (is(code, "Asys") || is(code, "PsOK")) {
            TessavaneShowStatus(is(code, "Asys") ? QStringLiteral("sending info...")
                                                 : QStringLiteral("password OK sending data"));
            TessavaneSendSysInfo();
            TessavaneRegisterStreams();
            TessavaneSendUnits();
            TessavaneSendVideoPath();
            setLinkState(cTessavaneSocket::SessionSent);
        } else if (is(code, "ASnp") && !namesNothing) {
            TessavaneSendVideoSnap(command);
        } else if (is(code, "SULs")) {
            TessavaneGotUnitUpdate(command);
        }
    } else if (namesNothing) {
        return;
    } else if (is(type, "Unit")) {
        TessavaneGotUnitUpdate(command);
    } else if (is(type, "Vide")) {
        if (is(code, "SVid"))
            Globals::subscribeToStream(command);
        else if (is(code, "UVid"))
            Globals::unsubscribeFromStream(command);
        else if (is(code, "VRcd"))
            MovieCapture::RecordFromCommand(command);
        else if (is(code, "SKDt"))
            PictureManipulation::HandleSetKeyedData(command);
        else if (is(code, "cAPI"))
            CameraAPI::HandleCamAPICommand(command);
    }
}

void TessavaneSendAuth(const cTargetCommand& request)
{
    TessavaneShowStatus(QStringLiteral("sending authentication..."));
    setLinkState(cTessavaneSocket::PasswordSent);
    cTargetCommand reply = request.MakeResponseCommand();
    reply.TargetClassType = QByteArrayLiteral("Sysm");
    reply.Command = QByteArrayLiteral("Spas");
    const QString password = TessavaneTargetModule::TessavaneXML
                                 ? TessavaneTargetModule::TessavaneXML->GetStringValue(QStringLiteral("TessavanePassword"))
                                 : QString();
    reply.SetDataFromString(password);
    TessavaneSendCommand(reply);
}

void TessavaneSendSysInfo()
{
    const CXMLRef info = CXML::Create();
    const QString name = TessavaneTargetModule::TessavaneXML
                             ? TessavaneTargetModule::TessavaneXML->GetStringValue(QStringLiteral("Name"),
                                                                                   QStringLiteral("Orlamere"))
                             : QStringLiteral("Orlamere");
    info->SetStringValue(QStringLiteral("Name"), name);
    info->SetIntegervalue(QStringLiteral("Sequence"), 0);
    info->SetIntegervalue(QStringLiteral("Version"),
                          QVersionNumber::fromString(QStringLiteral(ORLAMERE_VERSION)).minorVersion());
    info->SetIntegervalue(QStringLiteral("OSVersion"), 0);
    sendSysmTree("Rsys", info);
}

void TessavaneSendVideoSnap(const cTargetCommand& request)
{
    cTargetCommand reply;
    reply.TargetClassType = QByteArrayLiteral("Queu");
    reply.TargetClassID = request.SenderClassID;
    const auto found = Globals::CamIndexByID.find(request.TargetClassID);
    if (found == Globals::CamIndexByID.end()) {
        writeLog(QStringLiteral("ID for requested snap was not found"), QStringLiteral("tlRd"), QStringLiteral("Tessavane link"));
        return;
    }
    // A picture still to be adjusted is made on the helper's queue and the reply goes once it is back (and
    // the replies asked before it have gone), still addressed to the requester; not at all when the
    // connection it was asked on is gone by then.
    auto pending = std::make_shared<PendingSnap>();
    pending->reply = std::move(reply);
    pending->connection = TessavaneSocket;
    pending->camera = found->second;
    pending->stream = request.TargetClassID;
    gPendingSnaps.push_back(pending);
    sendReadySnaps(); // replies of a lost connection no longer hold this one back
    const auto slot = std::make_shared<SnapSlot>();
    slot->pending = std::move(pending);
    cCameraDriver::AskImageDataOf(found->second, request.TargetClassID, TessavaneSocket.get(),
                                  [slot](QByteArray jpeg) {
                                      PendingSnap& snap = *slot->pending;
                                      if (snap.ready || snap.dropped)
                                          return; // gone already with the time-out picture, or given up with its camera
                                      snap.reply.SetDataFromJPEGData(jpeg);
                                      snap.ready = true;
                                      snap.readyAt = std::chrono::steady_clock::now();
                                      sendReadySnaps();
                                  });
}

void TessavaneSendPing()
{
    cTargetCommand command;
    command.TargetClassType = QByteArrayLiteral("Sysm");
    command.Command = QByteArrayLiteral("Ping");
    TessavaneSendCommand(command);
}

void TessavaneDisconnected()
{
    for (auto& [id, scanner] : MotionSensingSupport::gFoscamMotionScanners) {
        if (scanner) {
            scanner->motionUnitID = 0;
            scanner->soundUnitID = 0;
        }
    }
}

void TessavaneRegisterStreams()
{
    const CXMLRef root = CXML::Create();
    // A copy: a camera's calls must not disturb the walk.
    const auto streams = Globals::CamIndexByID;
    for (const auto& [id, camera] : streams)
        root->InsertContainer(streamEntry(camera, id));
    sendSysmTree("SVls", root);
}

void TessavaneUpdateAStream(const CamRef& camera, int32_t streamIndex)
{
    const CXMLRef root = CXML::Create();
    root->InsertContainer(streamEntry(camera, streamIndex));
    sendSysmTree("SVls", root);
}

void TessavaneSendUnits()
{
    const CXMLRef root = CXML::Create();
    const auto streams = Globals::CamIndexByID;
    for (const auto& [id, camera] : streams) {
        const CXMLRef record = recordOf(camera);
        int32_t index = 0;
        const QString name = camera->GetStreamName(id, index);
        const QString suffix = QString::number(index);

        const CXMLRef streamUnit = CXML::Create(QStringLiteral("Unit"));
        streamUnit->SetStringValue(QStringLiteral("Name"), name);
        streamUnit->SetDoubleValue(QStringLiteral("UniqueID"), record->GetDoubleValue(QStringLiteral("UniqueID")) + index);
        streamUnit->SetBooleanValue(QStringLiteral("lockProperties"), true);
        streamUnit->SetIntegervalue(QStringLiteral("Value"), camera->GetStreamEnabled(id) ? 100 : 0);
        root->InsertContainer(streamUnit);

        const CXMLRef recordUnit = CXML::Create(QStringLiteral("Unit"));
        recordUnit->SetStringValue(QStringLiteral("Name"), name + QStringLiteral(" record"));
        recordUnit->SetDoubleValue(QStringLiteral("UniqueID"), record->GetDoubleValue(QStringLiteral("recUnitID") + suffix));
        recordUnit->SetIntegervalue(QStringLiteral("Value"),
                                    record->GetBooleanValue(QStringLiteral("RecordAll") + suffix) ? 100 : 0);
        recordUnit->SetBooleanValue(QStringLiteral("lockProperties"), true);
        root->InsertContainer(recordUnit);
    }
    sendSysmTree("SULs", root);
}

QString ClassicPath(const QString& absolutePath)
{
    const QStringList parts = QDir::cleanPath(absolutePath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return parts.join(QLatin1Char(':')) + QLatin1Char(':');
}

void TessavaneSendVideoPath()
{
    if (Globals::AutoCaptureRootFolder.empty())
        return;
    cTargetCommand command;
    command.TargetClassType = QByteArrayLiteral("Sysm");
    command.Command = QByteArrayLiteral("SVPt");
    const QString path = QString::fromStdString(std::filesystem::absolute(Globals::AutoCaptureRootFolder).string());
    command.SetDataFromString(ClassicPath(path));
    TessavaneSendCommand(command);
}

void TessavaneGotUnitUpdate(const cTargetCommand& command)
{
    const bool on = cTargetCommand::CodeIs(command.Command, "UCon");
    if (!on && !cTargetCommand::CodeIs(command.Command, "UCof"))
        return;
    const double id = command.TargetClassID;

    if (const auto found = Globals::CamIndexByID.find(id); found != Globals::CamIndexByID.end()) {
        const CamRef camera = found->second;
        if (switchVideoServerInput(camera, id, on))
            return;
        camera->SetEnabled(on);
        cTargetCommand echo;
        echo.TargetClassType = QByteArrayLiteral("Unit");
        echo.TargetClassID = id;
        echo.Command = command.Command;
        TessavaneSendCommand(echo);
        return;
    }
    if (const auto found = MovieCapture::recordingUnitIndex.find(id); found != MovieCapture::recordingUnitIndex.end()) {
        const CamRef camera = found->second;
        camera->manageAutoRecord(on, id, QStringLiteral("manual"));
    }
}

} // namespace TessavaneSupport
