/*
 * Makes the driver under shared ownership and loads the record into it before any caller holds it.
 */
#include "drivers/jpegrefresh/JPEGRefreshSocketGlobals.h"

#include "drivers/jpegrefresh/JPEGRefreshSocket.h"

namespace JPEGRefreshSocketGlobals {

CamRef CreateJPEGRefreshFromXML(const CXMLRef& record)
{
    const auto driver = std::make_shared<JPEGRefreshSocket>();
    driver->LoadFromXML(record);
    return driver;
}

} // namespace JPEGRefreshSocketGlobals
