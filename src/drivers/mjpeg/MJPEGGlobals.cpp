/*
 * Creates the driver under shared ownership and fills it from the record before returning.
 */
#include "drivers/mjpeg/MJPEGGlobals.h"

#include "drivers/mjpeg/MJPEGSocket.h"

namespace MJPEGGlobals {

CamRef CreateMJPEGFromXML(const CXMLRef& record)
{
    const auto driver = std::make_shared<MJPEGSocket>();
    driver->LoadFromXML(record);
    return driver;
}

} // namespace MJPEGGlobals
