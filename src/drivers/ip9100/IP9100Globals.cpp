/*
 * Creates the driver under shared ownership, which its weak_from_this calls need, then loads its
 * record.
 */
#include "drivers/ip9100/IP9100Globals.h"

#include "drivers/ip9100/IP9100Socket.h"

namespace IP9100Globals {

CamRef CreateIP9100FromXML(const CXMLRef& record)
{
    const auto driver = std::make_shared<IP9100Socket>();
    driver->LoadFromXML(record);
    return driver;
}

} // namespace IP9100Globals
