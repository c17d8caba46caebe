// The FakeSMTP module: the SMTP motion-alert listener. A camera that can report motion only by mail is
// pointed at this listener; its connection is the alarm, and no mail is kept or sent on.
#pragma once

#include "app/iCamInterface.h"
#include "link/LaterDeleter.h"

#include <QHostAddress>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>

class FakeSMTPSetupWindow;
class cFakeSMTPServer;
class cSMTPOffTimer;
class cTessavaneSocket;

namespace FakeSMTP {

// The listening socket; none while the listener is stopped.
extern LaterPtr<cFakeSMTPServer> FakeSMTPServer;
// unit ID -> the off timer of each SMTP motion unit that is on
extern std::map<double, LaterPtr<cSMTPOffTimer>> SMTPPendingOffs;
// The last status text; empty until the first.
extern QString SMTPStatus;
// The open "SMTP Motion Receiver" window, or none.
extern QPointer<FakeSMTPSetupWindow> SMTPSetupWindow;

// Where the listener listens (every address unless a test narrows it).
extern QHostAddress ListenAddress;
// unit ID -> the link session in which its declaration went out
extern std::map<double, std::weak_ptr<cTessavaneSocket>> DeclaredInSession;

// Stops a running listener and starts a new one on the root key "FakeSMTPPort" (default 2525).
void startupSMTP();
// Stops the listener; accepted connections and running off timers go on.
void shutdownSMTP();
void setStatus(const QString& text);
// The address the camera's record gives for its alert mails. The classes the address lookup gives no
// HTTP address (the HNC210 and IP9100 drivers) keep their host under "IPAddress".
QString getIPFromCam(iCamInterface& camera);
// The action of every off timer.
void MotionTimeoutCallback(cSMTPOffTimer& timer);

// One alarm from the camera (a connection from its address).
void RaiseAlarm(const CamRef& camera);
// At quit: every unit still on gets its "UCof" now, and the off timers stop.
void SwitchOffPendingUnits();

} // namespace FakeSMTP
