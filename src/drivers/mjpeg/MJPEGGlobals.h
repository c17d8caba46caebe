// The MJPEG driver's factory.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

namespace MJPEGGlobals {

// A new MJPEG driver loaded from its camera record; the registries keep it.
CamRef CreateMJPEGFromXML(const CXMLRef& record);

} // namespace MJPEGGlobals
