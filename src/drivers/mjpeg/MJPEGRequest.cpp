/*
 * Assembles the stream request as raw bytes, passing path, user and password through one
 * line-break filter before they are joined.
 */
#include "drivers/mjpeg/MJPEGRequest.h"

namespace MJPEGRequest {

namespace {

QByteArray withoutLineBreaks(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.removeIf([](char c) { return c == '\r' || c == '\n'; });
    return bytes;
}

} // namespace

bool HasLineBreak(const QString& text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

QByteArray Build(const QString& path, bool hasUser, const QString& user, const QString& password)
{
    QByteArray target = withoutLineBreaks(path);
    // Tested after the filter, so a path made only of line breaks also becomes "/".
    if (target.isEmpty())
        target = "/"; // "GET  HTTP/1.1" is no request a server takes
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    if (hasUser) {
        // User "a" and password "b" join to "a:b", sent as "YTpi".
        const QByteArray credentials = withoutLineBreaks(user) + ':' + withoutLineBreaks(password);
        request += "Authorization: Basic " + credentials.toBase64() + "\r\n";
    }
    request += "\r\n";
    return request;
}

} // namespace MJPEGRequest
