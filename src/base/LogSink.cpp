#include "base/LogSink.h"

#include "base/LogLimiter.h"
#include "base/URLSecrets.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace LogSink {

namespace {
std::atomic<Forwarder> forwarder{nullptr};
} // namespace

void SetForwarder(Forwarder f)
{
    forwarder.store(f);
}

namespace {

// Characters that reorder or hide what a terminal or a log viewer shows: a peer's text could make a line
// read as something else. The joiners (U+200C, U+200D) stay: scripts and emoji need them.
bool isBidiOrHidden(char16_t u)
{
    return u == 0x061C || u == 0x200B || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || u == 0x2060 ||
           (u >= 0x2066 && u <= 0x2069) || u == 0xFEFF;
}

QString withoutControls(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || isBidiOrHidden(u))
            c = QLatin1Char('?');
    }
    return text;
}

} // namespace

QString Clean(const QString& text)
{
    // Any line may quote a URL, a library's above all: its secrets go before anything is cut, so that no cut
    // leaves half a password behind its "@".
    const QString message = URLSecrets::Hidden(text);
    qsizetype size = message.size();
    while (size > 0 && (message[size - 1] == QLatin1Char('\n') || message[size - 1] == QLatin1Char('\r')))
        --size; // the line's own end comes with the output
    if (size <= LineLength)
        return withoutControls(message.first(size));
    // Cut before cleaning: a line of megabytes is never copied whole.
    const QString mark = QStringLiteral(" [cut, %1 characters in all]").arg(size);
    qsizetype keep = LineLength - mark.size();
    if (message[keep - 1].isHighSurrogate())
        --keep;
    return withoutControls(message.first(keep)) + mark;
}

} // namespace LogSink

namespace TessavaneSupport {

QString StandardErrorLine(const QDateTime& when, const QString& message, const QString& code)
{
    // Text a server or camera chose may carry control characters that would forge lines or drive the terminal.
    return when.toString(Qt::ISODateWithMs) + QLatin1Char(' ') + code + QStringLiteral(": ") + LogSink::Clean(message) +
           QLatin1Char('\n');
}

namespace {

using Clock = LogLimiter::Clock;

std::mutex limiterMutex;
LogLimiter limiter;
// When the pending flush is due; max() while none is pending.
Clock::time_point flushScheduledAt = Clock::time_point::max();

void writeLine(const QString& message, const QString& code)
{
    const QByteArray line = StandardErrorLine(QDateTime::currentDateTime(), message, code).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (const LogSink::Forwarder f = LogSink::forwarder.load())
        f(message, code);
}

void flushDue();

void scheduleFlush(Clock::time_point at)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
    const int ms = int(std::max<qint64>(0, delay.count()));
    // The timer lives on the main thread, whichever thread logged.
    QMetaObject::invokeMethod(app, [ms] {
        QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), &flushDue);
    });
}

void flushDue()
{
    std::vector<LogLimiter::Line> due;
    Clock::time_point next;
    bool schedule = false;
    {
        const std::lock_guard lock(limiterMutex);
        const Clock::time_point now = Clock::now();
        due = limiter.Due(now, next);
        if (now >= flushScheduledAt)
            flushScheduledAt = Clock::time_point::max();
        if (next < flushScheduledAt) {
            flushScheduledAt = next;
            schedule = true;
        }
    }
    for (const LogLimiter::Line& line : due)
        writeLine(line.message, line.code);
    if (schedule)
        scheduleFlush(next);
}

} // namespace

void writeLog(const QString& message, const QString& code, const QString& source)
{
    LogSink::WriteLimited(message, code, source);
}

} // namespace TessavaneSupport

bool LogSink::WriteLimited(const QString& text, const QString& code, const QString& source)
{
    using namespace TessavaneSupport;
    // Cleaned once here: the limiter keeps and both outputs carry the same text.
    const QString message = Clean(text);
    std::vector<LogLimiter::Line> summaries;
    Clock::time_point flushAt = Clock::time_point::max();
    bool pass = true;
    bool schedule = false;
    {
        const std::lock_guard lock(limiterMutex);
        pass = limiter.Admit(Clean(source), message, code, Clock::now(), summaries, &flushAt);
        if (flushAt < flushScheduledAt) {
            flushScheduledAt = flushAt;
            schedule = true;
        }
    }
    for (const LogLimiter::Line& line : summaries)
        writeLine(line.message, line.code);
    if (pass)
        writeLine(message, code);
    if (schedule)
        scheduleFlush(flushAt);
    return pass;
}

void LogSink::WriteUnlimited(const QString& message, const QString& code)
{
    TessavaneSupport::writeLine(Clean(message), code);
}

size_t LogSink::LimiterBytes()
{
    const std::lock_guard lock(TessavaneSupport::limiterMutex);
    return TessavaneSupport::limiter.Bytes();
}

void LogSink::ForgetRepeats(std::chrono::milliseconds window)
{
    const std::lock_guard lock(TessavaneSupport::limiterMutex);
    TessavaneSupport::limiter = LogLimiter(window);
    TessavaneSupport::flushScheduledAt = LogLimiter::Clock::time_point::max();
}

namespace {

// A message Qt raises while its own message is being written (by the forwarder, say) goes to the handler
// that was there before, not round again.
thread_local bool inQtMessage = false;
std::atomic<QtMessageHandler> previousQtHandler{nullptr};

void routeQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (inQtMessage) {
        if (const QtMessageHandler previous = previousQtHandler.load())
            previous(type, context, text);
        return;
    }
    inQtMessage = true;
    static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
    const QString message =
        QStringLiteral("Qt ") + QLatin1StringView(type >= 0 && type <= QtInfoMsg ? names[type] : "message") + QStringLiteral(": ") + text;
    if (type == QtFatalMsg)
        LogSink::WriteUnlimited(message, QStringLiteral("tlBl")); // the last line before the abort is never held
    else
        LogSink::WriteLimited(message, QStringLiteral("tlBl"), QStringLiteral("Qt"));
    inQtMessage = false;
}

} // namespace

LogSink::QtMessageRoute::QtMessageRoute()
{
    previous_ = qInstallMessageHandler(&routeQtMessage);
    previousQtHandler.store(previous_);
}

LogSink::QtMessageRoute::~QtMessageRoute()
{
    qInstallMessageHandler(previous_);
}
