// The RTSP driver's module: its factory and the removal of credentials from any text that shows a URL.
#pragma once

#include "app/iCamInterface.h"

#include <QString>

namespace RTSPGlobals {

// A new RTSP camera that has adopted the record.
CamRef CreateRTSPFromXML(const CXMLRef& record);

// The user information of a URL ("user:password", without the "@"); empty when it has none.
QString UserInfoOf(const QString& url);
// The URL with the user information put in after its scheme; unchanged when it has no scheme.
QString WithUserInfo(const QString& url, const QString& userInfo);

} // namespace RTSPGlobals
