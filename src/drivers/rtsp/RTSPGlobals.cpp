#include "drivers/rtsp/RTSPGlobals.h"

#include "drivers/rtsp/RTSPSocket.h"

#include <QRegularExpression>

namespace RTSPGlobals {

CamRef CreateRTSPFromXML(const CXMLRef& record)
{
    const auto camera = std::make_shared<RTSPSocket>();
    camera->LoadFromXML(record);
    return camera;
}

namespace {

// A scheme, then the user information up to the last "@" of the address: a password typed with a "/" or
// "@" in it goes as a whole.
const QRegularExpression& userInfoPattern()
{
    static const QRegularExpression pattern(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)([^\\s]*)@"));
    return pattern;
}

} // namespace

QString UserInfoOf(const QString& url)
{
    const QRegularExpressionMatch match = userInfoPattern().match(url);
    return match.hasMatch() && match.capturedStart() == 0 ? match.captured(2) : QString();
}

QString WithUserInfo(const QString& url, const QString& userInfo)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    const QRegularExpressionMatch match = scheme.match(url);
    if (!match.hasMatch() || userInfo.isEmpty())
        return url;
    return url.left(match.capturedEnd()) + userInfo + QLatin1Char('@') + url.mid(match.capturedEnd());
}

} // namespace RTSPGlobals
