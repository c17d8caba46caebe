/*
 * Makes the driver under a shared_ptr, which its data handler's weak_from_this() needs, then loads
 * the record.
 */
#include "drivers/hnc210/HNC210Globals.h"

#include "drivers/hnc210/HNC210Socket.h"

namespace HNC210Globals {

CamRef CreateHNC210FromXML(const CXMLRef& record)
{
    const auto driver = std::make_shared<HNC210Socket>();
    driver->LoadFromXML(record);
    return driver;
}

} // namespace HNC210Globals
