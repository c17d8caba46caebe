// What the SMTP listener and the Foscam scanner share about a camera alarm as a unit of the server: its ID,
// the record that declares it, and the packets that switch it.
#pragma once

#include "app/iCamInterface.h"

#include <QString>

#include <memory>

class cTessavaneSocket;

namespace MotionUnits {

// How long a unit stays on after its last alarm.
constexpr int OffDelayMs = 10000;

// A new unit ID (a whole number, never 0, never a stream's or another unit's).
double NewUnitID();

// The one "Unit" record of a declaration: "Name" = prefix + stream name, "Description" = description
// prefix + stream name, and the fixed receive-only on/off keys.
CXMLRef DeclarationRecord(const QString& namePrefix, const QString& descriptionPrefix, const QString& streamName,
                          double unitID);
// "Sysm"/"SULs" carrying exactly that record.
void SendDeclaration(const QString& namePrefix, const QString& descriptionPrefix, const QString& streamName,
                     double unitID);
// "Unit"/"UCon" or "Unit"/"UCof" for the ID.
void SendOn(double unitID);
void SendOff(double unitID);

// The name of the camera's stream 0 (a video server's first input).
QString StreamName0(iCamInterface& camera);

// Whether a link socket exists and is connected.
bool LinkConnected();
// The connected link socket (one per session), or none.
std::shared_ptr<cTessavaneSocket> CurrentSession();

} // namespace MotionUnits
