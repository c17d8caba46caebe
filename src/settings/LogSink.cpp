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

void writeLog(const QString& message, const QString& code)
{
    const QByteArray line = (code + QStringLiteral(": ") + message + QLatin1Char('\n')).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (const LogSink::Forwarder f = LogSink::forwarder.load())
        f(message, code);
}

} // namespace TessavaneSupport
