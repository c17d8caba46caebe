#include "settings/LogSink.h"

#include <atomic>
#include <cstdio>

namespace LogSink {

namespace {
std::atomic<Forwarder> forwarder{nullptr};
} // namespace

void SetForwarder(Forwarder f)
{
    forwarder.store(f);
}

} // namespace LogSink

namespace TessavaneSupport {

QString StandardErrorLine(const QDateTime& when, const QString& message, const QString& code)
{
    // Text a server or camera chose may carry control characters that would forge lines or drive the terminal.
    QString clean = message;
    while (clean.endsWith(QLatin1Char('\n')) || clean.endsWith(QLatin1Char('\r')))
        clean.chop(1); // the line's own end comes below
    for (QChar& c : clean) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            c = QLatin1Char('?');
    }
    return when.toString(Qt::ISODateWithMs) + QLatin1Char(' ') + code + QStringLiteral(": ") + clean +
           QLatin1Char('\n');
}

void writeLog(const QString& message, const QString& code)
{
    const QByteArray line = StandardErrorLine(QDateTime::currentDateTime(), message, code).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (const LogSink::Forwarder f = LogSink::forwarder.load())
        f(message, code);
}

} // namespace TessavaneSupport
