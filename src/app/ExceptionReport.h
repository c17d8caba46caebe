// The application-wide report of exceptions that no handler caught: the report goes to the server's log,
// and the program carries on. Event handlers are covered by cReportingApplication::notify; entry points
// that run outside it (socket and timer actions, network replies) wrap their work in Guard.
#pragma once

#include <QApplication>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <utility>

namespace ExceptionReport {

// The limiter: within a run of unhandled exceptions less than 300 s apart, the first nine are reported with
// their stack, later ones with one line.
extern int32_t UnhandledLogCount;
extern QDateTime lastExceptionDate;

// The class name the report shows: the program's own name for its exception types, otherwise the
// demangled C++ type name.
QString ClassName(const std::exception& error);
// The stack captured where the exception was thrown (the program's own types); empty for others.
QStringList Stack(const std::exception& error);

// Reports one unhandled exception (the application-wide handler). Always "handled".
bool Event_UnhandledException(const std::exception& error, const QDateTime& now = QDateTime::currentDateTime());
// Reports the exception being handled; call only inside a catch block.
void ReportCurrentException(const QDateTime& now = QDateTime::currentDateTime());

// Runs f; an exception leaving it is reported and swallowed. True when f returned normally.
template <class F>
bool Guard(F&& f)
{
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        ReportCurrentException();
        return false;
    }
}

} // namespace ExceptionReport

// The application class the program derives from: exceptions leaving an event handler are reported and
// the event loop goes on.
class cReportingApplication : public QApplication
{
    Q_OBJECT
public:
    cReportingApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
