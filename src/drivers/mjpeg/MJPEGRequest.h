// The bytes of an MJPEG camera's stream request.
#pragma once

#include <QByteArray>
#include <QString>

namespace MJPEGRequest {

// "GET " + path (or "/" when empty) + " HTTP/1.1" CR LF, then, only when hasUser, "Authorization: Basic "
// + Base64 of user ":" password and CR LF, then CR LF. No other header. CR and LF are taken out of the path
// and the credentials, so a stored value can never add a line to the request.
QByteArray Build(const QString& path, bool hasUser, const QString& user, const QString& password);

// True when the text holds CR or LF (refused by the settings sheet).
bool HasLineBreak(const QString& text);

} // namespace MJPEGRequest
