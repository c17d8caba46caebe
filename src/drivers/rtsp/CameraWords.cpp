#include "drivers/rtsp/CameraWords.h"

#include "base/URLSecrets.h"
#include "drivers/rtsp/GStreamerTypes.h"
#include "drivers/rtsp/RTSPGlobals.h"

#include <QRegularExpression>

#include <gst/rtp/gstrtpbasedepayload.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The parts of a URL's credentials a library may quote on their own, as it parsed them (a password typed with
// a "/" in it makes the client take the user name for a host): the user, the password and its pieces, the
// query's values. Pieces of two characters or less would garble any text and are left.
QStringList secretsOf(const QString& url)
{
    static const QRegularExpression pieces(QStringLiteral("[/@?#&;=:]"));
    QStringList secrets;
    const QString userInfo = RTSPGlobals::UserInfoOf(url);
    const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
    secrets << userInfo.left(colon) << (colon >= 0 ? userInfo.mid(colon + 1) : QString());
    secrets += userInfo.split(pieces);
    const qsizetype query = url.indexOf(QLatin1Char('?'), url.lastIndexOf(QLatin1Char('@')) + 1);
    if (query >= 0)
        for (const QString& parameter : url.mid(query + 1).split(QRegularExpression(QStringLiteral("[&;#]"))))
            secrets << parameter.mid(parameter.indexOf(QLatin1Char('=')) + 1);
    secrets.removeIf([](const QString& piece) { return piece.size() <= 2; });
    // The longest first, so that no shorter piece leaves part of a longer one.
    std::sort(secrets.begin(), secrets.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return secrets;
}

// A library's error text in the program's words: GStreamer's detail starts with where it was raised (its
// source file, function and element path), which says nothing to the camera's owner.
QString withoutPlaces(QString text)
{
    static const QRegularExpression place(QStringLiteral("[\\w./-]+\\.c\\(\\d+\\): [\\w]+ \\(\\): (/[^\\s]*)?:?\\s*"));
    static const QRegularExpression path(QStringLiteral("/?(Gst[A-Za-z0-9]+:[^/\\s]+/?)+"));
    text.remove(place);
    text.remove(path);
    return text.trimmed();
}

// The client's latest error line on the calling thread: a failure it then reports as an error message, on the
// same thread, met what that line says.
thread_local QString tClientError;

} // namespace

cCameraWords::cCameraWords(const QString& url) : secrets_(secretsOf(url))
{
}

QString cCameraWords::InOwnWords(const QString& text) const
{
    QString words = URLSecrets::Hidden(text);
    for (const QString& secret : secrets_)
        words.replace(secret, QStringLiteral("(hidden)"));
    return words;
}

cCameraWords::Told cCameraWords::Read(GstMessage* message, bool noVideo)
{
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        if (GST_MESSAGE_SRC(message) && GST_IS_RTP_BASE_DEPAYLOAD(GST_MESSAGE_SRC(message))) {
            // A packet the depayloader cannot take (a unit type it does not know): it hands on nothing for
            // it, which is a loss like any other, and goes on with the next.
            return {Told::Loss, {}};
        }
        if (noVideo)
            return {Told::End, QStringLiteral("no H.264, H.265 or JPEG video stream in the camera's offer")};
        GError* raw = nullptr;
        gchar* rawDebug = nullptr;
        gst_message_parse_error(message, &raw, &rawDebug);
        const GStreamer::ErrorPtr error(raw);
        const GStreamer::StringPtr debug(rawDebug);
        QString why = withoutPlaces(QString::fromUtf8(error && error->message ? error->message : ""));
        if (why.isEmpty())
            why = QStringLiteral("the RTSP session failed");
        // Taken by whichever error comes next on this thread, so that a later session the thread serves is
        // never told another's reason.
        const QString clientError = std::exchange(tClientError, QString());
        // A 401: the camera wants another user name or password, which only its owner can mend.
        if (error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED)
            return {Told::End, QStringLiteral("the camera refused the user name or password")};
        if (error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_OPEN_READ_WRITE
            && !clientError.isEmpty())
            return {Told::End, clientError}; // "Could not open resource": the connection's own words say why
        // The detail's last line says what the client met ("Failed to connect", "Unauthorized").
        if (debug) {
            const QString detail = withoutPlaces(QString::fromUtf8(debug.get()));
            const QString last = detail.mid(detail.lastIndexOf(QLatin1Char('\n')) + 1).trimmed();
            if (last.startsWith(why))
                why = last; // "Unauthorized (401)"
            else if (!last.isEmpty() && !why.contains(last))
                why += QStringLiteral(" (") + last + QLatin1Char(')');
        }
        return {Told::End, why};
    }
    case GST_MESSAGE_EOS:
        return {Told::End, QStringLiteral("the server ended the stream")};
    case GST_MESSAGE_PROGRESS: {
        // The client tells a command done once it has the camera's whole answer: for PLAY, "request" complete.
        GstProgressType type{};
        gchar* rawCode = nullptr;
        gst_message_parse_progress(message, &type, &rawCode, nullptr);
        const GStreamer::StringPtr code(rawCode);
        if (type == GST_PROGRESS_TYPE_COMPLETE && code && g_strcmp0(code.get(), "request") == 0)
            return {Told::Played, {}};
        return {};
    }
    default:
        return {};
    }
}

void cCameraWords::ClientLog(GstDebugCategory*, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                             GstDebugMessage* message, gpointer) noexcept
{
    if (level != GST_LEVEL_ERROR)
        return;
    const gchar* text = gst_debug_message_get(message);
    if (!text || !g_str_has_prefix(text, "failed to connect: "))
        return;
    try {
        tClientError = URLSecrets::Hidden(QString::fromUtf8(text + strlen("failed to connect: ")).trimmed());
    } catch (...) {
    }
}
