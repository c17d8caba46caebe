#include "link/TessavaneSupport.h"

#include <cstdio>

namespace TessavaneSupport {

void writeLog(const QString& message, const QString& code)
{
    const QByteArray line = (code + QStringLiteral(": ") + message + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    // The link is not up: the server never sees this line.
}

} // namespace TessavaneSupport
