#include "liveview/cPrismelShell.h"

#include "app/App.h"
#include "link/TessavaneSupport.h"
#include "liveview/PictureManipulation.h"
#include "liveview/PictureManipulationClient.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace Globals {
std::unique_ptr<cPrismelShell> PrismelShell;
} // namespace Globals

namespace {

// System noise some helpers print, never worth a log line.
bool IsNoise(const QByteArray& line)
{
    return line.isEmpty() || line.contains("DOMHTMLParamElement is implemented") ||
           line.contains("WebBaseNetscapePluginView is implemented") || line.contains("Prismel[") ||
           line.contains("VPA info:");
}

} // namespace

cPrismelShell::cPrismelShell()
{
    // The helper's own error stream (sanitizer reports among it) stays on ours.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&process_, &QProcess::readyReadStandardOutput, this, &cPrismelShell::Event_DataAvailable);
    connect(&process_, &QProcess::finished, this, &cPrismelShell::Event_Completed);
    // The helper dies with the program: after a crash the next copy takes the region over and starts a
    // helper of its own, and two helpers must never serve one region.
    const pid_t program = getpid();
    process_.setChildProcessModifier([program] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != program)
            _exit(1);
    });
    startup();
}

cPrismelShell::~cPrismelShell()
{
    // Releasing the shell ends a helper that still runs.
    disconnect(&process_, nullptr, this, nullptr);
    Close();
}

void cPrismelShell::startup()
{
    using namespace PictureManipulation;
    HelperStarted();
    if (CoreImageSharedMemory) {
        if (!CIDataMapping)
            CIDataMapping = CoreImageSharedMemory->MapReserved(PrismelChannel::kTemporaryView);
        // Drops a request an earlier helper left posted.
        if (CIDataMapping)
            PrismelChannel::StoreState(CIDataMapping->Memory(), PrismelChannel::kIdle);
    }
    const QString path = HelperExecutable();
    const QFileInfo file(path);
    if (!file.exists() || !file.isExecutable()) {
        // The program ends here without its shutdown: the region it made goes now, or it stays behind.
        if (CoreImageSharedMemory) {
            CIDataMapping.reset();
            CoreImageSharedMemory->Unlink();
            CoreImageSharedMemory.reset();
        }
        QuitWithMessage(QStringLiteral("Prismel is missing, this bundle is damaged please download a clean copy"), 1);
        return;
    }
    // Started as a program with no shell in between.
    process_.start(path, {});
    HelperStarted(process_.processId());
}

bool cPrismelShell::WaitForEnd(int ms)
{
    QDeadlineTimer deadline(ms);
    while (process_.state() != QProcess::NotRunning && !deadline.hasExpired())
        process_.waitForFinished(int(std::max<qint64>(1, deadline.remainingTime())));
    return process_.state() == QProcess::NotRunning;
}

bool cPrismelShell::WaitForRunning(int ms)
{
    QDeadlineTimer deadline(ms);
    while (process_.state() == QProcess::Starting && !deadline.hasExpired())
        process_.waitForStarted(int(std::max<qint64>(1, deadline.remainingTime())));
    return process_.state() == QProcess::Running;
}

bool cPrismelShell::Close()
{
    if (process_.state() == QProcess::NotRunning)
        return true;
    process_.kill();
    process_.waitForFinished(5000);
    return process_.state() == QProcess::NotRunning;
}

void cPrismelShell::Poll()
{
    if (thread() != QThread::currentThread() || process_.state() == QProcess::NotRunning)
        return;
    process_.waitForReadyRead(0);
}

void cPrismelShell::Event_Completed()
{
    // A request waiting on the helper stops at once; its replacement comes through IsRunning.
    PictureManipulation::HelperEnded();
}

void cPrismelShell::Event_DataAvailable()
{
    // Each read is split by itself; nothing is carried over to the next read.
    const QByteArray data = process_.readAllStandardOutput();
    for (const QByteArray& piece : data.split('\n')) {
        if (IsNoise(piece))
            continue;
        TessavaneSupport::writeLog(QStringLiteral("CI Message: ") + QString::fromUtf8(piece), QStringLiteral("tlBl"),
                                   QStringLiteral("prismel"));
    }
}
