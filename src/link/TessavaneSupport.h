// The link's session layer: dispatch of received commands, the one road out for every packet, the
// program-wide log, the stream and unit announcements and unit switching.
#pragma once

#include "app/iCamInterface.h"
#include "link/LaterDeleter.h"
#include "link/cTessavaneReconnectTimer.h"
#include "base/LogSink.h"

#include <QDateTime>
#include <QString>

#include <cstdint>

class cTargetCommand;

namespace TessavaneSupport {

// The pending reconnection; storing a new one discards the previous one, which then never fires.
extern LaterPtr<cTessavaneReconnectTimer> TessavaneReconnectTimer;

// writeLog, the program-wide log, is declared with the log sink (base/LogSink.h).
void TessavaneWriteRemoteLog(const QString& message);

void HandleIncomingCommand(const cTargetCommand& command);
// Serialises the command and writes it on the link; dropped while the link is down.
void TessavaneSendCommand(cTargetCommand& command);
void TessavaneSendCommand(cTargetCommand&& command);

void TessavaneSendAuth(const cTargetCommand& request);
void TessavaneSendSysInfo();
void TessavaneSendVideoSnap(const cTargetCommand& request);
void TessavaneSendPing();
void TessavaneDisconnected();

// Announcements.
void TessavaneRegisterStreams();
void TessavaneUpdateAStream(const CamRef& camera, int32_t streamIndex);
void TessavaneSendUnits();
void TessavaneSendVideoPath();

// Unit switching ("Unit" "UCon"/"UCof").
void TessavaneGotUnitUpdate(const cTargetCommand& command);

// The recordings folder as announced: its components joined by ":", ending in ":".
QString ClassicPath(const QString& absolutePath);

} // namespace TessavaneSupport
