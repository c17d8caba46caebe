// The HNC210 driver's factory.
#pragma once

#include "app/iCamInterface.h"
#include "settings/CXML.h"

namespace HNC210Globals {

// A new HNC210 driver loaded from its camera record; the registries keep it.
CamRef CreateHNC210FromXML(const CXMLRef& record);

} // namespace HNC210Globals
