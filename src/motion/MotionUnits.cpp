/*
 * Builds and sends the packets that declare an alarm unit to the server and switch it on and off.
 * The ID ties them together: the one declared as "UniqueID" has to be the one passed to SendOn and
 * SendOff. The link is not tested before sending here; LinkConnected and CurrentSession let a
 * caller ask first.
 */
#include "motion/MotionUnits.h"

#include "app/UniqueID.h"
#include "link/TessavaneSupport.h"
#include "link/TessavaneTargetModule.h"
#include "link/cTargetCommand.h"
#include "link/cTessavaneSocket.h"

namespace MotionUnits {

double NewUnitID()
{
    return UniqueID::Next();
}

CXMLRef DeclarationRecord(const QString& namePrefix, const QString& descriptionPrefix, const QString& streamName,
                          double unitID)
{
    CXMLRef unit = CXML::Create(QStringLiteral("Unit"));
    unit->SetStringValue(QStringLiteral("Name"), namePrefix + streamName);
    unit->SetDoubleValue(QStringLiteral("UniqueID"), unitID);
    unit->SetIntegervalue(QStringLiteral("Value"), 100);
    unit->SetStringValue(QStringLiteral("Description"), descriptionPrefix + streamName);
    unit->SetBooleanValue(QStringLiteral("ReceiveOnly"), true);
    unit->SetBooleanValue(QStringLiteral("IgnoreClicksInList"), true);
    unit->SetStringValue(QStringLiteral("ONLabel"), QStringLiteral("ALARM"));
    unit->SetStringValue(QStringLiteral("OFFLabel"), QStringLiteral("safe"));
    unit->SetBooleanValue(QStringLiteral("lockProperties"), true);
    return unit;
}

// The unit's ID travels inside the record, which is wrapped in a root container that becomes the
// command's plist data.
void SendDeclaration(const QString& namePrefix, const QString& descriptionPrefix, const QString& streamName,
                     double unitID)
{
    const CXMLRef root = CXML::Create();
    root->InsertContainer(DeclarationRecord(namePrefix, descriptionPrefix, streamName, unitID));
    cTargetCommand command;
    command.TargetClassType = QByteArrayLiteral("Sysm");
    command.Command = QByteArrayLiteral("SULs");
    command.SetDataFromPlist(root);
    TessavaneSupport::TessavaneSendCommand(command);
}

namespace {
// Sets no data: the unit is addressed by TargetClassID, and the code says which way it switches.
void sendSwitch(const char* code, double unitID)
{
    cTargetCommand command;
    command.TargetClassType = QByteArrayLiteral("Unit");
    command.Command = code;
    command.TargetClassID = unitID;
    TessavaneSupport::TessavaneSendCommand(command);
}
} // namespace

void SendOn(double unitID)
{
    sendSwitch("UCon", unitID);
}

void SendOff(double unitID)
{
    sendSwitch("UCof", unitID);
}

// GetStreamName needs a variable for its second argument; what it leaves there is dropped.
QString StreamName0(iCamInterface& camera)
{
    int32_t index = 0;
    return camera.GetStreamName(0, index);
}

bool LinkConnected()
{
    return TessavaneTargetModule::TessavaneSocket && TessavaneTargetModule::TessavaneSocket->IsConnected();
}

// The shared pointer keeps the socket object alive for the caller even if the global is replaced;
// it does not keep the link connected.
std::shared_ptr<cTessavaneSocket> CurrentSession()
{
    return LinkConnected() ? TessavaneTargetModule::TessavaneSocket : nullptr;
}

} // namespace MotionUnits
