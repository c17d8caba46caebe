// The program-wide log and the link's sending side.
#pragma once

#include <QString>

namespace TessavaneSupport {

// Sends one line with its four-character code to the server's log. Every line also goes to standard
// error with its code, since lines written while the link is down do not reach the server.
void writeLog(const QString& message, const QString& code = QStringLiteral("tlBl"));

} // namespace TessavaneSupport
