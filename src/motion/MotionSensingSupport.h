// The MotionSensingSupport module: motion reception's shared functions. So far the camera address lookup
// and the URL splitter, and the Foscam scanners' registry.
#pragma once

#include "app/iCamInterface.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class cFoscamLogScanner;

namespace MotionSensingSupport {

// camera UniqueID -> its Foscam event-log scanner
extern std::map<double, std::shared_ptr<cFoscamLogScanner>> gFoscamMotionScanners;

// Where a driver class keeps its camera's HTTP address in the camera record.
enum class AddressSource {
    AddressAndPort, // "IPAddress" and "Port" (MJPEG)
    URL,            // the host and port of "URL" (JPEG refresh)
    Path,           // the host and port of "Path" (RTSP)
    None,           // nothing: address and port stay as given
};

// Splits a URL's host and port. The host is always set (empty when the URL holds no "//"); the port only
// when one is written. User information ("name:password@") is skipped; an IPv6 literal in brackets
// gives the address without the brackets.
void parseURL(const QString& url, QString& host, int32_t& port);

// The host and HTTP port of the camera's own interface. The caller presets both; what the camera's record
// does not give stays as preset.
void getFoscamPortAndAddressFromCam(const CamRef& camera, QString& host, int32_t& port);
// The same from a record, for the given driver class's way of keeping it.
void getFoscamPortAndAddressFromRecord(const CXMLRef& record, AddressSource source, QString& host, int32_t& port);
AddressSource AddressSourceOf(const iCamInterface& camera);
// Consulted for classes outside the driver classes; lets tests stand in a camera class of their own.
extern std::function<AddressSource(const iCamInterface&)> OtherAddressSource;

} // namespace MotionSensingSupport
