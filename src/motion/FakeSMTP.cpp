/*
 * Starts and stops the mail listener and turns alarms into motion messages on the link. RaiseAlarm
 * declares a camera's unit or switches it on, then restarts that unit's off timer; when the timer
 * fires, MotionTimeoutCallback sends the off message and drops the timer. The unit ID, kept in the
 * camera's record as "FosMotionUnit", ties these steps together and is the key of both maps.
 */
#include "motion/FakeSMTP.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "motion/FakeSMTPSetupWindow.h"
#include "motion/MotionSensingSupport.h"
#include "motion/MotionUnits.h"
#include "motion/cFakeSMTPServer.h"
#include "motion/cFakeSMTPSocket.h"
#include "motion/cSMTPOffTimer.h"
#include "settings/XMLModule.h"

#include <QRegularExpression>

namespace FakeSMTP {

LaterPtr<cFakeSMTPServer> FakeSMTPServer;
std::map<double, LaterPtr<cSMTPOffTimer>> SMTPPendingOffs;
QString SMTPStatus;
QPointer<FakeSMTPSetupWindow> SMTPSetupWindow;
QHostAddress ListenAddress = QHostAddress(QHostAddress::Any);
std::map<double, std::weak_ptr<cTessavaneSocket>> DeclaredInSession;

namespace {

const QString Log = QStringLiteral("tlBl");

// The stored port when it is a whole number from 1 to 65535; -1 otherwise (refused, never a random port).
int64_t portFrom(const QString& text)
{
    // Five digits at most, with spaces allowed around them: " 2525 " gives 2525, while "0",
    // "70000" and "25a" give -1.
    static const QRegularExpression digits(QStringLiteral("^\\s*(\\d{1,5})\\s*$"));
    const auto match = digits.match(text);
    if (!match.hasMatch())
        return -1;
    const int64_t port = match.captured(1).toLongLong();
    return port >= 1 && port <= 65535 ? port : -1;
}

// True only while the session that carried the unit's last declaration still exists and is the
// current one. An entry whose session is gone is erased on the way.
bool declaredThisSession(double unitID)
{
    const auto session = MotionUnits::CurrentSession();
    const auto found = DeclaredInSession.find(unitID);
    if (found == DeclaredInSession.end())
        return false;
    const auto declaredIn = found->second.lock();
    if (!declaredIn) {
        DeclaredInSession.erase(found);
        return false;
    }
    return session && declaredIn == session;
}

} // namespace

void startupSMTP()
{
    // The old listener goes first, since the new one may want the same port.
    if (FakeSMTPServer) {
        FakeSMTPServer->StopListening();
        FakeSMTPServer.reset();
    }
    TessavaneSupport::writeLog(QStringLiteral("starting FakeSMTP Server for motion reception"), Log);
    const CXMLRef root = XMLModule::XMLRoot;
    const QString portText = root ? root->GetStringValue(QStringLiteral("FakeSMTPPort"), QStringLiteral("2525"))
                                  : QStringLiteral("2525");
    FakeSMTPServer = MakeLater<cFakeSMTPServer>();
    FakeSMTPServer->Listen(portFrom(portText));
    setStatus(QStringLiteral("Listening on port: ") + portText);
}

void shutdownSMTP()
{
    if (FakeSMTPServer) {
        FakeSMTPServer->StopListening();
        FakeSMTPServer.reset();
    }
    TessavaneSupport::writeLog(QStringLiteral("Fake SMTP Server stopped"), Log);
    setStatus(QStringLiteral("Listener stopped."));
}

void setStatus(const QString& text)
{
    // Kept even with no window open, because a window opened later shows this text first.
    SMTPStatus = text;
    if (SMTPSetupWindow)
        SMTPSetupWindow->SetStatusText(text);
}

QString getIPFromCam(iCamInterface& camera)
{
    const CXMLRef record = camera.GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    QString host;
    int32_t port = 0;
    // For URL and Path only the host is wanted; the port that parseURL also fills is dropped.
    switch (MotionSensingSupport::AddressSourceOf(camera)) {
    case MotionSensingSupport::AddressSource::AddressAndPort:
        return record->GetStringValue(QStringLiteral("IPAddress"));
    case MotionSensingSupport::AddressSource::URL:
        MotionSensingSupport::parseURL(record->GetStringValue(QStringLiteral("URL")), host, port);
        return host;
    case MotionSensingSupport::AddressSource::Path:
        MotionSensingSupport::parseURL(record->GetStringValue(QStringLiteral("Path")), host, port);
        return host;
    case MotionSensingSupport::AddressSource::None:
        break;
    }
    return record->GetStringValue(QStringLiteral("IPAddress"));
}

void RaiseAlarm(const CamRef& camera)
{
    const CXMLRef record = camera->GetXML();
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    const QString key = QStringLiteral("FosMotionUnit");
    double id = record->GetDoubleValue(key);
    bool declare;
    // An ID of 0 means the camera has no unit yet. The new ID is saved at once, so that later runs
    // of the program find the same unit.
    if (id == 0) {
        id = MotionUnits::NewUnitID();
        record->SetDoubleValue(key, id);
        Globals::SavePreferences();
        declare = true;
    } else {
        // A declaration lost while the link was down, or made in an earlier session, is made again.
        declare = !declaredThisSession(id);
    }
    // A declaration takes the place of the on message for this alarm; the two are not sent
    // together.
    if (declare) {
        MotionUnits::SendDeclaration(QStringLiteral("MOTION "), QStringLiteral("motion detection SMTP unit for video stream "),
                                     MotionUnits::StreamName0(*camera), id);
        // With no session nothing is noted, so the next alarm declares the unit again.
        if (const auto session = MotionUnits::CurrentSession())
            DeclaredInSession[id] = session;
    } else {
        MotionUnits::SendOn(id);
    }

    // The first alarm creates an empty slot here and fills it below. Later alarms restart the same
    // timer, which puts the off message back to after the last of them.
    auto& timer = SMTPPendingOffs[id];
    if (!timer)
        timer = MakeLater<cSMTPOffTimer>(camera, id);
    timer->Restart();
}

void MotionTimeoutCallback(cSMTPOffTimer& timer)
{
    // Copied before the erase, because the map owns the timer that the parameter refers to.
    const double key = timer.unitID;
    // The timer holds its camera weakly. If the camera is gone no off message is sent, but the
    // entry is still erased.
    if (const CamRef camera = timer.parentCam.lock()) {
        if (const CXMLRef record = camera->GetXML())
            MotionUnits::SendOff(record->GetDoubleValue(QStringLiteral("FosMotionUnit")));
    }
    SMTPPendingOffs.erase(key);
}

void SwitchOffPendingUnits()
{
    // Moved aside so that nothing reached from SendOff can alter the map being walked. The clear
    // is needed because a moved-from map has no guaranteed content.
    auto pending = std::move(SMTPPendingOffs);
    SMTPPendingOffs.clear();
    for (auto& [id, timer] : pending) {
        if (!timer || !timer->IsActive())
            continue;
        timer->Stop();
        if (const CamRef camera = timer->parentCam.lock()) {
            if (const CXMLRef record = camera->GetXML())
                MotionUnits::SendOff(record->GetDoubleValue(QStringLiteral("FosMotionUnit")));
        }
    }
}

} // namespace FakeSMTP
