// The child process that runs Prismel. Creating one starts the helper at once; every line the helper writes
// goes to the log behind "CI Message: ".
#pragma once

#include <QObject>
#include <QProcess>

#include <memory>

class cPrismelShell : public QObject
{
    Q_OBJECT
public:
    cPrismelShell();
    ~cPrismelShell() override;

    // Launched and not ended (a process still starting counts as running).
    bool IsRunning() const { return process_.state() != QProcess::NotRunning; }
    // Waits up to `ms` for the helper to end, delivering its output meanwhile; true when it has ended.
    bool WaitForEnd(int ms);
    // Waits up to `ms` for the helper to be running.
    bool WaitForRunning(int ms);
    // Ends the helper process (without telling it through the region); true when it is gone.
    bool Close();
    // Delivers the output the helper has written so far (logged through Event_DataAvailable), without
    // running the event loop. Only on the shell's own thread; elsewhere nothing happens.
    void Poll();
    qint64 ProcessID() const { return process_.processId(); }

    void Event_Completed();
    void Event_DataAvailable();

protected:
    void startup();

private:
    QProcess process_;
};

namespace Globals {
// The shell of the current helper process; null at program start and after shut-down.
extern std::unique_ptr<cPrismelShell> PrismelShell;
} // namespace Globals
