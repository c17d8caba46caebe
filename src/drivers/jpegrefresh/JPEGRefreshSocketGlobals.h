// The JPEG-refresh driver's factory.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

namespace JPEGRefreshSocketGlobals {

// A new JPEG-refresh driver loaded from its camera record; the registries keep it.
CamRef CreateJPEGRefreshFromXML(const CXMLRef& record);

} // namespace JPEGRefreshSocketGlobals
