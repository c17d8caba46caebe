// The program-wide log: every line goes to standard error with its code, and to whatever the link layer
// has installed to carry it to the server. Every layer logs through it without knowing the link.
#pragma once

#include <QDateTime>
#include <QString>

namespace TessavaneSupport {

// Sends one line with its four-character code to the server's log. Every line also goes to standard
// error with its code, since lines written while the link is down do not reach the server.
// May be called from any thread; the packet is sent from the main thread.
void writeLog(const QString& message, const QString& code = QStringLiteral("tlBl"));
// The standard-error copy of a log line: local time (ISO 8601 with milliseconds), code, message with its
// control characters replaced, newline.
QString StandardErrorLine(const QDateTime& when, const QString& message, const QString& code);

} // namespace TessavaneSupport

namespace LogSink {

// Carries a line on beyond standard error; installed once by the link layer.
using Forwarder = void (*)(const QString& message, const QString& code);
void SetForwarder(Forwarder forwarder);

} // namespace LogSink
