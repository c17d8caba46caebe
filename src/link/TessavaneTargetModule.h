// The link to Tessavane: its settings, starting and stopping it, and its one-line status.
#pragma once

#include "link/LinkPeriods.h"
#include "settings/CXML.h"

#include <QPointer>
#include <QString>

#include <memory>

class cTessavaneSocket;
class TessavaneSetupWindow;

namespace TessavaneTargetModule {

// The current link socket; none while the link is off.
extern std::shared_ptr<cTessavaneSocket> TessavaneSocket;
// True while the server runs on this machine or the link is off.
extern bool TessavaneIsLocalConnection;
// The "TessavaneData" container under the settings root.
extern CXMLRef TessavaneXML;
// The open Preferences window, or none.
extern QPointer<TessavaneSetupWindow> TessavaneWindow;

// Both start the link with `periods`, which its reconnections keep.
void TessavaneLoadTargetInfo(const LinkPeriods& periods = {});
void ShowTessavaneWindow();
void TessavaneStartTarget(const LinkPeriods& periods = {});
void TessavaneStopTarget();
void TessavaneShowStatus(const QString& message);

// Whether an address names this machine: "localhost", or any loopback address.
bool IsLocalAddress(const QString& address);

} // namespace TessavaneTargetModule
