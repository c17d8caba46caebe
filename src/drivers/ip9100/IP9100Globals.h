// The IP9100 driver's factory.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

namespace IP9100Globals {

// A new IP9100 driver loaded from its camera record; the registries keep it.
CamRef CreateIP9100FromXML(const CXMLRef& record);

} // namespace IP9100Globals
