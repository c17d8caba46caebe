// The program-wide log: every line goes to standard error with its code, and to whatever the link layer
// has installed to carry it to the server. Every layer logs through it without knowing the link.
#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace TessavaneSupport {

// Sends one line with its four-character code to the server's log. Every line also goes to standard
// error with its code, since lines written while the link is down do not reach the server.
// May be called from any thread; the packet is sent from the main thread.
// `source` names who drove the line (a camera, "FFmpeg", the helper, the link): each source is limited on
// its own, so that one that floods never hides another's lines. Empty: the program's own.
void writeLog(const QString& message, const QString& code = QStringLiteral("tlBl"), const QString& source = QString());
// The standard-error copy of a log line: local time (ISO 8601 with milliseconds), code, message with its
// control characters replaced, newline.
QString StandardErrorLine(const QDateTime& when, const QString& message, const QString& code);

} // namespace TessavaneSupport

namespace LogSink {

// Carries a line on beyond standard error; installed once by the link layer.
using Forwarder = void (*)(const QString& message, const QString& code);
void SetForwarder(Forwarder forwarder);

// Characters one line may have; a longer one is cut and says so.
constexpr qsizetype LineLength = 4096;
// The text as both outputs carry it: control characters (line breaks above all, which would let a peer
// forge whole lines) and the invisible characters that reorder or hide text replaced, the line's own end
// dropped, and cut to LineLength.
QString Clean(const QString& message);

// While it lives, Qt's own messages are log lines of the source "Qt": stamped, cleaned and limited like
// every other. Made once the sink stands (in main) and gone before static destruction, when the handler
// that was installed before takes over again.
class QtMessageRoute
{
public:
    QtMessageRoute();
    ~QtMessageRoute();
    QtMessageRoute(const QtMessageRoute&) = delete;
    QtMessageRoute& operator=(const QtMessageRoute&) = delete;

private:
    QtMessageHandler previous_;
};

} // namespace LogSink
