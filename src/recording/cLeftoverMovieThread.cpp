/*
 * Scans once on a low-priority thread and logs the renames only after the whole scan has returned,
 * even if interrupted.
 */
#include "recording/cLeftoverMovieThread.h"

#include "link/TessavaneSupport.h"
#include "recording/RecordingsLayout.h"

#include <QCoreApplication>

cLeftoverMovieThread::cLeftoverMovieThread(std::filesystem::path root, QObject* parent)
    : QThread(parent), root_(std::move(root))
{
}

cLeftoverMovieThread::~cLeftoverMovieThread()
{
    // Must come before the wait, which would otherwise last the full scan; destroying a QThread
    // that still runs aborts the program.
    requestInterruption();
    wait();
}

cLeftoverMovieThread* cLeftoverMovieThread::Start(const std::filesystem::path& root)
{
    if (root.empty())
        return nullptr;
    auto* thread = new cLeftoverMovieThread(root, QCoreApplication::instance());
    // The pointer Start returns dangles once this deferred delete has run; if the application
    // object goes first, it destroys the thread as its child.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::LowPriority);
    return thread;
}

void cLeftoverMovieThread::run()
{
    const auto renamed =
        RecordingsLayout::NameLeftoverMovies(root_, [this] { return isInterruptionRequested(); });
    for (const auto& [from, to] : renamed) {
        // The two folders above the file: a/b/c.mp4 gives "a/b".
        const QString day = QString::fromStdString(from.parent_path().parent_path().filename().string()) +
                            QLatin1Char('/') + QString::fromStdString(from.parent_path().filename().string());
        TessavaneSupport::writeLog(QStringLiteral("movie left unfinished named: ") + day + QLatin1Char('/') +
                                       QString::fromStdString(from.filename().string()) + QStringLiteral(" -> ") +
                                       QString::fromStdString(to.filename().string()),
                                   QStringLiteral("tlBl"));
    }
}
