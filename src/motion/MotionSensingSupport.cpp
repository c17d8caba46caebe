/*
 * Finds the host and port of a camera's own HTTP interface from its settings record. The driver
 * class decides which record keys are read, and addresses kept as URLs go through parseURL. A
 * "foscamMotion" container, where present, takes over the port but not the host. A missing camera
 * or record throws.
 */
#include "motion/MotionSensingSupport.h"

#include "drivers/jpegrefresh/JPEGRefreshSocket.h"
#include "base/Exceptions.h"
#include "drivers/mjpeg/MJPEGSocket.h"
#include "drivers/rtsp/RTSPSocket.h"
#include "motion/cFoscamLogScanner.h"

#include <limits>

namespace MotionSensingSupport {

std::map<double, std::shared_ptr<cFoscamLogScanner>> gFoscamMotionScanners;
std::function<AddressSource(const iCamInterface&)> OtherAddressSource;

namespace {

// The decimal number at the start of the text; 0 when there is none or it does not fit 32 bits.
int32_t leadingNumber(const QString& text)
{
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            break;
        value = value * 10 + (c.unicode() - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // "8080/x" gives 8080, "4294967297" gives 0.
        if (value > std::numeric_limits<int32_t>::max())
            return 0;
    }
    return int32_t(value);
}

} // namespace

void parseURL(const QString& url, QString& host, int32_t& port)
{
    QString authority;
    if (const int start = url.indexOf(QLatin1String("//")); start >= 0) {
        authority = url.mid(start + 2);
        if (const int next = authority.indexOf(QLatin1String("//")); next >= 0)
            authority.truncate(next);
    }
    // The host part ends at the path, the query or the fragment: an "@" behind any of them is not
    // user information.
    for (int i = 0; i < authority.size(); ++i) {
        const QChar c = authority.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            authority.truncate(i);
            break;
        }
    }
    // "name:password@" is user information, not the host.
    if (const int at = authority.lastIndexOf(QLatin1Char('@')); at >= 0)
        authority.remove(0, at + 1);

    // Brackets are handled before the colon search because the address itself holds colons:
    // "[::1]:8080" gives "::1" and 8080. Without a closing bracket the text falls through to the
    // plain form.
    if (authority.startsWith(QLatin1Char('['))) {
        if (const int close = authority.indexOf(QLatin1Char(']')); close > 0) {
            host = authority.mid(1, close - 1);
            const QString rest = authority.mid(close + 1);
            if (rest.startsWith(QLatin1Char(':')))
                port = leadingNumber(rest.mid(1).section(QLatin1Char(':'), 0, 0));
            return;
        }
    }
    const int colon = authority.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        host = authority;
        return;
    }
    host = authority.left(colon);
    port = leadingNumber(authority.mid(colon + 1).section(QLatin1Char(':'), 0, 0));
}

AddressSource AddressSourceOf(const iCamInterface& camera)
{
    // Each driver class adds its test here, in this order: MJPEGSocket -> AddressAndPort,
    // JPEGRefreshSocket -> URL, RTSPSocket -> Path. Every other class keeps no address.
    if (dynamic_cast<const MJPEGSocket*>(&camera))
        return AddressSource::AddressAndPort;
    if (dynamic_cast<const JPEGRefreshSocket*>(&camera))
        return AddressSource::URL;
    if (dynamic_cast<const RTSPSocket*>(&camera))
        return AddressSource::Path;
    // The hook may be unset, and calling an empty std::function throws, so it is tested first.
    return OtherAddressSource ? OtherAddressSource(camera) : AddressSource::None;
}

void getFoscamPortAndAddressFromRecord(const CXMLRef& record, AddressSource source, QString& host, int32_t& port)
{
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    // With this container present, a missing "foscamPort" keeps the preset port: given 80 and a
    // path on port 554, the result is 80, not 554.
    const CXMLRef foscam = record->GetContainer(QStringLiteral("foscamMotion"), 1);
    switch (source) {
    case AddressSource::AddressAndPort:
        port = foscam ? foscam->GetIntegerValue(QStringLiteral("foscamPort"), port)
                      : record->GetIntegerValue(QStringLiteral("Port"), port);
        host = record->GetStringValue(QStringLiteral("IPAddress"), host);
        break;
    case AddressSource::URL:
    case AddressSource::Path: {
        const QString url = record->GetStringValue(source == AddressSource::URL ? QStringLiteral("URL")
                                                                                 : QStringLiteral("Path"));
        // Parsed into a copy, so that the URL's port does not overwrite the preset before the
        // container is asked.
        int32_t urlPort = port;
        parseURL(url, host, urlPort);
        port = foscam ? foscam->GetIntegerValue(QStringLiteral("foscamPort"), port) : urlPort;
        break;
    }
    case AddressSource::None:
        break;
    }
}

// The pointer is tested before it is dereferenced for the driver class; a camera whose record is
// missing throws in the call below.
void getFoscamPortAndAddressFromCam(const CamRef& camera, QString& host, int32_t& port)
{
    if (!camera)
        throw NilObjectException(QStringLiteral("no camera"));
    getFoscamPortAndAddressFromRecord(camera->GetXML(), AddressSourceOf(*camera), host, port);
}

} // namespace MotionSensingSupport
