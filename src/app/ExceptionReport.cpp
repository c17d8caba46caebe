/*
 * Turns exceptions that escaped their handlers into log lines and lets the program go on.
 * cReportingApplication::notify runs event delivery inside Guard, whose catch block calls
 * ReportCurrentException; that identifies the exception and passes class name, stack and time to
 * one shared routine. The routine keeps its count and last date in the two globals, which decide
 * between a full and a one-line report. DescribeError serves caught exceptions instead and leaves
 * the repeat check to the log's limiter.
 */
#include "app/ExceptionReport.h"

#include "base/Exceptions.h"
#include "app/Globals.h"
#include "link/TessavaneSupport.h"
#include "base/LogLimiter.h"

#include <cxxabi.h>

#include <typeinfo>

namespace ExceptionReport {

int32_t UnhandledLogCount = 0;
QDateTime lastExceptionDate;

namespace {

constexpr int QuietSeconds = 300;
constexpr int FullReports = 10; // counts below this get the stack

void report(const QString& className, const QStringList& stack, const QDateTime& now)
{
    // The quiet time runs from the latest report, not the first: exceptions 200 s apart never
    // reset the count, while a gap of 301 s starts again at 1.
    if (!lastExceptionDate.isValid() || lastExceptionDate.secsTo(now) > QuietSeconds)
        UnhandledLogCount = 0;
    lastExceptionDate = now;
    ++UnhandledLogCount;
    if (UnhandledLogCount < FullReports) {
        // The reports limit themselves; each is written whole, past the log's own limiter.
        LogSink::WriteUnlimited(QStringLiteral("Unhandled exception (") + className +
                                    QStringLiteral(") in Orlamere, stack trace:"),
                                QStringLiteral("tlBl"));
        for (const QString& line : stack)
            LogSink::WriteUnlimited(line, QStringLiteral("tlBl"));
    } else {
        LogSink::WriteUnlimited(QStringLiteral("Unhandled exception (") + className +
                                    QStringLiteral(") in Orlamere, no more stack traces sent."),
                                QStringLiteral("tlBl"));
    }
}

} // namespace

QString ClassName(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const RuntimeException*>(&error))
        return own->ClassName();
    return DemangledName(typeid(error).name());
}

QStringList Stack(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const RuntimeException*>(&error))
        return own->Stack();
    return {};
}

bool Event_UnhandledException(const std::exception& error, const QDateTime& now)
{
    report(ClassName(error), Stack(error), now);
    return true;
}

void ReportCurrentException(const QDateTime& now)
{
    try {
        // Rethrowing is how the type is recovered from a bare catch (...); with no exception in
        // flight this would end the program through std::terminate.
        throw;
    } catch (const std::exception& error) {
        Event_UnhandledException(error, now);
    } catch (...) {
        // The type pointer is null for an exception that did not come from C++, hence the fallback
        // name.
        const std::type_info* type = abi::__cxa_current_exception_type();
        report(type ? DemangledName(type->name()) : QStringLiteral("unknown"), {}, now);
    }
}

} // namespace ExceptionReport

namespace Globals {

void DescribeError(const std::exception& error, const QString& context)
{
    // A repeated error is counted by its first line; one written is written whole.
    const QString code = QStringLiteral("tlBl");
    if (!LogSink::WriteLimited(QStringLiteral("error: ") + ExceptionReport::ClassName(error) + QStringLiteral(": ") + context,
                               code))
        return;
    for (const QString& line : ExceptionReport::Stack(error))
        LogSink::WriteUnlimited(line, code);
    LogSink::WriteUnlimited(QStringLiteral("Stack trace end.\n"), code);
}

} // namespace Globals

cReportingApplication::cReportingApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool cReportingApplication::notify(QObject* receiver, QEvent* event)
{
    // Stays false when the handler throws, so the caller sees the event as not handled.
    bool result = false;
    ExceptionReport::Guard([&] { result = QApplication::notify(receiver, event); });
    return result;
}
