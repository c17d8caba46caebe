#include "app/ExceptionReport.h"

#include "settings/Exceptions.h"
#include "app/Globals.h"
#include "link/TessavaneSupport.h"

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
    if (!lastExceptionDate.isValid() || lastExceptionDate.secsTo(now) > QuietSeconds)
        UnhandledLogCount = 0;
    lastExceptionDate = now;
    ++UnhandledLogCount;
    if (UnhandledLogCount < FullReports) {
        TessavaneSupport::TessavaneWriteRemoteLog(QStringLiteral("Unhandled exception (") + className +
                                                  QStringLiteral(") in Orlamere, stack trace:"));
        for (const QString& line : stack)
            TessavaneSupport::TessavaneWriteRemoteLog(line);
    } else {
        TessavaneSupport::TessavaneWriteRemoteLog(QStringLiteral("Unhandled exception (") + className +
                                                  QStringLiteral(") in Orlamere, no more stack traces sent."));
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
        throw;
    } catch (const std::exception& error) {
        Event_UnhandledException(error, now);
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        report(type ? DemangledName(type->name()) : QStringLiteral("unknown"), {}, now);
    }
}

} // namespace ExceptionReport

namespace Globals {

void DescribeError(const std::exception& error, const QString& context)
{
    using TessavaneSupport::writeLog;
    writeLog(QStringLiteral("error: ") + ExceptionReport::ClassName(error) + QStringLiteral(": ") + context);
    for (const QString& line : ExceptionReport::Stack(error))
        writeLog(line);
    writeLog(QStringLiteral("Stack trace end.\n"));
}

} // namespace Globals

cReportingApplication::cReportingApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool cReportingApplication::notify(QObject* receiver, QEvent* event)
{
    bool result = false;
    ExceptionReport::Guard([&] { result = QApplication::notify(receiver, event); });
    return result;
}
