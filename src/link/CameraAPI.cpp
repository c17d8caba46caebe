/*
 * Turns a keyed camera command into one HTTP GET to the camera. HandleCamAPICommand finds the
 * camera by id and picks one of four small setters, which all end in startRequest. That function
 * reads the protocol and login from the camera's record, builds the URL with pathAndValue and
 * hands it to a cCameraAPIProcessor. The shared APIProcessorDIctionary is read before each new
 * request to cap how many run at once for a camera.
 */
#include "link/CameraAPI.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "link/cCameraAPIProcessor.h"
#include "link/cTargetCommand.h"
#include "motion/MotionSensingSupport.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

namespace CameraAPI {

// The value shares ownership of the processor while the key is only its address, so erasing an
// entry can destroy the processor.
std::map<cCameraAPIProcessor*, std::shared_ptr<cCameraAPIProcessor>> APIProcessorDIctionary;
int RequestTimeoutMs = 10000;

namespace {

enum class Operation { Brightness, Contrast, Preset, Speed };
// A new protocol needs a case in each inner switch of pathAndValue and a branch in startRequest
// that sets its default port.
enum class Protocol { FoscamH264, FoscamMJPEG, Airsight };

QString enc(const QString& text)
{
    // The encoded bytes are plain ASCII, so reading them as Latin-1 loses nothing; "a&b" becomes
    // "a%26b".
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// The number at the start of a text, 0 when it starts with none.
double num(const QString& text)
{
    // Anchored at the start and without exponents: "12abc" gives 12, "1e3" gives 1, and " 5" gives
    // 0 because of the leading space.
    static const QRegularExpression number(QStringLiteral("^[-+]?(\\d+\\.?\\d*|\\.\\d+)"));
    const QRegularExpressionMatch match = number.match(text);
    return match.hasMatch() ? match.captured(0).toDouble() : 0;
}

int32_t toInt32(double value)
{
    if (!std::isfinite(value))
        return 0;
    // Truncated and range-checked before the cast, since converting an out-of-range double to an
    // integer is undefined. Values that don't fit become 0 and are not clamped: 3e9 gives 0,
    // 2147483647.5 still gives 2147483647.
    const double truncated = std::trunc(value);
    if (truncated > std::numeric_limits<int32_t>::max() || truncated < std::numeric_limits<int32_t>::min())
        return 0;
    return int32_t(truncated);
}

// Every path returned for a listed pair already holds a "?" and a first parameter, so startRequest
// can append the login with "&". Only Preset reads the preset text; the other operations use the
// number.
QString pathAndValue(Operation operation, Protocol protocol, int32_t value, const QString& preset)
{
    const QString v = QString::number(value);
    switch (operation) {
    case Operation::Brightness:
        switch (protocol) {
        case Protocol::FoscamH264: return QStringLiteral("/cgi-bin/CGIProxy.fcgi?cmd=setBrightness&brightness=") + v;
        case Protocol::FoscamMJPEG: return QStringLiteral("/camera_control.cgi?param=1&value=") + v;
        case Protocol::Airsight: return QStringLiteral("/cgi-bin/set_camera_vars.cgi?type=2&value=") + v;
        }
        break;
    case Operation::Contrast:
        switch (protocol) {
        // The Foscam H.264 CGI spells its contrast parameter this way.
        case Protocol::FoscamH264: return QStringLiteral("/cgi-bin/CGIProxy.fcgi?cmd=setContrast&constrast=") + v;
        case Protocol::FoscamMJPEG: return QStringLiteral("/camera_control.cgi?param=2&value=") + v;
        case Protocol::Airsight: return QStringLiteral("/cgi-bin/set_camera_vars.cgi?type=3&value=") + v;
        }
        break;
    case Operation::Preset:
        switch (protocol) {
        case Protocol::FoscamH264: return QStringLiteral("/cgi-bin/CGIProxy.fcgi?cmd=ptzGotoPresetPoint&name=") + enc(preset);
        case Protocol::FoscamMJPEG:
            // Preset numbers map to every second command from 31: "1" gives 31, "2" gives 33, "3"
            // gives 35. Text without a leading number counts as 0 and gives 29.
            return QStringLiteral("/decoder_control.cgi?param=2&command=") +
                   QString::number(toInt32((num(preset) - 1) * 2 + 31));
        case Protocol::Airsight: return QStringLiteral("/cgi-bin/decoder_control.cgi?type=2&cmd=") + enc(preset);
        }
        break;
    case Operation::Speed:
        switch (protocol) {
        case Protocol::FoscamH264: return QStringLiteral("/cgi-bin/CGIProxy.fcgi?cmd=setPTZSpeed&speed=") + v;
        case Protocol::FoscamMJPEG: return QStringLiteral("/set_misc.cgi?ptz_patrol_rate=") + v;
        case Protocol::Airsight: return QStringLiteral("/cgi-bin/set_camera_vars.cgi?type=6&value=") + v;
        }
        break;
    }
    // Reached only by a value outside the enums, as each listed pair returns above.
    return QString();
}

void startRequest(const CamRef& camera, Operation operation, int32_t value, const QString& preset)
{
    // A null camera and a camera without a record end the same way, in an exception that nothing
    // in HandleCamAPICommand catches.
    const CXMLRef record = camera ? camera->GetXML() : nullptr;
    if (!record)
        throw NilObjectException(QStringLiteral("camera without a record"));
    const QString code = record->GetStringValue(QStringLiteral("ControlAPI"));
    Protocol protocol;
    int32_t port;
    if (code.compare(QLatin1String("FoscamH264"), Qt::CaseInsensitive) == 0) {
        protocol = Protocol::FoscamH264;
        port = 88;
    } else if (code.compare(QLatin1String("FoscamMJPEG"), Qt::CaseInsensitive) == 0) {
        protocol = Protocol::FoscamMJPEG;
        port = 80;
    } else if (code.compare(QLatin1String("Airsight"), Qt::CaseInsensitive) == 0) {
        protocol = Protocol::Airsight;
        port = 80;
    } else {
        TessavaneSupport::writeLog(QStringLiteral("unimplemented API type selected (") + code + QStringLiteral(")"),
                                   QStringLiteral("tlBl"), camera->LogSource());
        return;
    }

    // The exact comparison of doubles below works because CameraID is later filled from this same
    // value, with no arithmetic in between.
    const double cameraID = record->GetDoubleValue(QStringLiteral("UniqueID"));
    int inFlight = 0;
    for (const auto& [key, processor] : APIProcessorDIctionary)
        inFlight += processor && processor->CameraID == cameraID ? 1 : 0;
    // Checked before a processor is created, so a refused command leaves nothing behind. It is
    // dropped, not queued: with four requests counted, the fifth is only logged.
    if (inFlight >= MaxRequestsPerCamera) {
        TessavaneSupport::writeLog(QStringLiteral("camera API request refused: ") + QString::number(inFlight) +
                                   QStringLiteral(" requests already in flight for ") +
                                   record->GetStringValue(QStringLiteral("Name")),
                                   QStringLiteral("tlBl"), camera->LogSource());
        return;
    }

    QString address;
    MotionSensingSupport::getFoscamPortAndAddressFromCam(camera, address, port);
    const QString user = record->GetStringValue(QStringLiteral("UserID"), QStringLiteral("admin"));
    const QString password = record->GetStringValue(QStringLiteral("Password"));

    // An IPv6 literal needs its brackets inside a URL.
    if (address.contains(QLatin1Char(':')) && !address.startsWith(QLatin1Char('[')))
        address = QLatin1Char('[') + address + QLatin1Char(']');
    // The H.264 interface names its user parameter differently from the other two. Both values are
    // encoded, or an "&" in a password would end it early and start another parameter.
    const QString credentials = (protocol == Protocol::FoscamH264 ? QStringLiteral("&usr=") : QStringLiteral("&user=")) +
                                enc(user) + QStringLiteral("&pwd=") + enc(password);
    const QString url = QStringLiteral("http://") + address + QLatin1Char(':') + QString::number(port) +
                        pathAndValue(operation, protocol, value, preset) + credentials;

    // The pointer is not owned here and must not be deleted here. All fields are set before Get,
    // so the processor has its login and log details once the request starts.
    cCameraAPIProcessor* processor = cCameraAPIProcessor::Create();
    processor->myPassword = password;
    processor->myUser = user;
    processor->CameraID = cameraID;
    processor->CameraName = record->GetStringValue(QStringLiteral("Name"));
    processor->LogSource = camera->LogSource();
    processor->Get(QUrl(url, QUrl::TolerantMode));
}

} // namespace

// Missing keyed data, an unknown id and an unknown command are each logged and dropped.
void HandleCamAPICommand(const cTargetCommand& command)
{
    using TessavaneSupport::writeLog;
    if (!command.keyedData) {
        writeLog(QStringLiteral("camera api command received without keyed data"), QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
        return;
    }
    // Uses find because operator[] would add an empty entry for an unknown id.
    const auto found = Globals::CamIndexByID.find(command.TargetClassID);
    if (found == Globals::CamIndexByID.end()) {
        writeLog(QStringLiteral("unable to find a stream with the passed id"), QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
        return;
    }
    const CamRef camera = found->second;
    const CXMLRef& keyed = command.keyedData;
    const QString operation = keyed->GetStringValue(QStringLiteral("command"));
    // Case is ignored, so "vcbr" also selects "vCBr"; a new code must differ from the others by
    // more than case.
    auto is = [&operation](const char* code) { return operation.compare(QLatin1String(code), Qt::CaseInsensitive) == 0; };
    if (is("vCBr"))
        setCamBrightness(camera, keyed->GetIntegerValue(QStringLiteral("Value")));
    else if (is("vCCn"))
        setCamContrast(camera, keyed->GetIntegerValue(QStringLiteral("Value")));
    else if (is("vCPs"))
        gotoPreset(camera, keyed->GetStringValue(QStringLiteral("Value")));
    else if (is("vCSp"))
        setCamPTZSpeed(camera, keyed->GetIntegerValue(QStringLiteral("Value")));
    else
        writeLog(QStringLiteral("unknown API command: ") + operation, QStringLiteral("tlBl"), QStringLiteral("Tessavane link"));
}

void setCamBrightness(const CamRef& camera, int32_t value)
{
    startRequest(camera, Operation::Brightness, value, QString());
}

void setCamContrast(const CamRef& camera, int32_t value)
{
    startRequest(camera, Operation::Contrast, value, QString());
}

void gotoPreset(const CamRef& camera, const QString& preset)
{
    // The 0 is a filler that the Preset branch never reads. The preset stays text because two of
    // the protocols send it as given, encoded, and only FoscamMJPEG turns it into a number.
    startRequest(camera, Operation::Preset, 0, preset);
}

void setCamPTZSpeed(const CamRef& camera, int32_t speed)
{
    startRequest(camera, Operation::Speed, speed, QString());
}

} // namespace CameraAPI
