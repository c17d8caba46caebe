/*
 * Deletes recordings on a worker thread, first by age and then, if the volume is still too full,
 * oldest first. StartRun copies the settings into a Snapshot on the calling thread, so the worker
 * does not read camera records itself. When the run ends, runEnded carries the time of the last
 * age pass back to the starting thread, which stores it and disposes of the worker. Files being
 * written are looked up again before each deletion, because recording goes on meanwhile.
 * Interruption is checked between deletions, so a run can stop halfway.
 */
#include "recording/DiskSpaceManagerThread.h"

#include "app/Globals.h"
#include "app/GlobalsUtilities.h"
#include "app/Preferences.h"
#include "link/TessavaneSupport.h"
#include "recording/RecordingsLayout.h"
#include "recording/cMovieWriter.h"
#include "settings/XMLModule.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <set>
#include <sys/statvfs.h>

namespace Globals {
QPointer<DiskSpaceManagerThread> gDiskSpaceManagerThread;
QDateTime gLastReapedMovies;
} // namespace Globals

namespace fs = std::filesystem;

namespace DiskSpaceManager {

namespace {

// Guards the two replaceable functions below. Callers copy one under the lock and call the copy
// after releasing it, so a slow probe blocks nobody and may itself use the setters.
std::mutex gSeamMutex;
std::function<int64_t(const fs::path&)> gFreeSpaceProbe;
std::function<QDateTime()> gClock;

// Compares direct parents by exact path; a file deeper down does not count as being in the folder.
bool holdsFileBeingWritten(const fs::path& folder, const std::set<fs::path>& open)
{
    for (const fs::path& file : open)
        if (file.parent_path() == folder)
            return true;
    return false;
}

// A day folder goes only once nothing at all is left in it, and never while a movie is begun in it.
void removeDayFolderIfEmpty(const fs::path& folder)
{
    // Asks for the open files anew, since a movie may have begun since the caller last looked.
    if (!holdsFileBeingWritten(folder, cMovieWriter::FilesBeingWritten()))
        RecordingsLayout::RemoveIfEmpty(folder);
}

int64_t realFreeBytes(const fs::path& path)
{
    fs::path at = path;
    std::error_code ec;
    // The folder may not exist yet, so the nearest existing ancestor answers for it: with /a/b
    // missing, /a is measured. The root is its own parent, which ends the climb.
    while (!at.empty() && !fs::exists(at, ec) && at != at.parent_path())
        at = at.parent_path();
    struct statvfs st {};
    if (at.empty() || ::statvfs(at.c_str(), &st) != 0)
        return -1;
    // Counts the blocks available to ordinary users, in units of the fragment size: 250000 blocks
    // of 4096 bytes give 1024000000. The casts make the product 64 bits wide.
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

} // namespace

int64_t FreeBytes(const fs::path& path)
{
    std::function<int64_t(const fs::path&)> probe;
    {
        const std::lock_guard lock(gSeamMutex);
        probe = gFreeSpaceProbe;
    }
    return probe ? probe(path) : realFreeBytes(path);
}

QDateTime Now()
{
    std::function<QDateTime()> clock;
    {
        const std::lock_guard lock(gSeamMutex);
        clock = gClock;
    }
    return clock ? clock() : QDateTime::currentDateTime();
}

void SetFreeSpaceProbe(std::function<int64_t(const fs::path&)> probe)
{
    const std::lock_guard lock(gSeamMutex);
    gFreeSpaceProbe = std::move(probe);
}

void SetClock(std::function<QDateTime()> clock)
{
    const std::lock_guard lock(gSeamMutex);
    gClock = std::move(clock);
}

Snapshot TakeSnapshot()
{
    Snapshot snapshot;
    snapshot.root = Globals::AutoCaptureRootFolder;
    const double megabytes =
        XMLModule::XMLRoot ? XMLModule::XMLRoot->GetDoubleValue(QStringLiteral("DiskSpaceLimit"), 100) : 100;
    // A megabyte is 1000000 bytes here, so the default of 100 gives 100000000. The bounds lie just
    // inside the int64_t range, because converting a larger double, or a NaN, is undefined; a NaN
    // becomes 0.
    const double bytes = std::clamp(megabytes * 1e6, -9.2e18, 9.2e18);
    snapshot.limitBytes = std::isnan(bytes) ? 0 : int64_t(bytes);
    snapshot.lastReaped = Globals::gLastReapedMovies;
    for (const auto& [id, camera] : Globals::CamIndexByID) {
        if (!camera)
            continue;
        const CXMLRef record = camera->GetXML();
        if (!record)
            continue;
        StreamLimit limit;
        int32_t n = 0;
        limit.name = camera->GetStreamName(id, n);
        // Numbered keys belong to one stream and win over the plain ones: with n at 2,
        // deleteAfter2 is tried before deleteAfter. With neither present, deletion is off and the
        // age is 120 days.
        const QString suffix = QString::number(n);
        const QString enabledKey = QStringLiteral("deleteAfter") + suffix;
        const QString daysKey = QStringLiteral("DeleteAfterDays") + suffix;
        limit.enabled = record->ObjectExists(enabledKey) ? record->GetBooleanValue(enabledKey)
                                                         : record->getBooleanValue(QStringLiteral("deleteAfter"), false);
        limit.days = record->ObjectExists(daysKey) ? record->GetIntegerValue(daysKey)
                                                   : record->GetIntegerValue(QStringLiteral("DeleteAfterDays"), 120);
        // A negative age would put the cutoff in the future and make today's folder count as old.
        limit.days = std::max(1, limit.days);
        snapshot.streams.push_back(limit);
    }
    return snapshot;
}

bool IsRunning()
{
    // The QPointer turns null when the thread object is destroyed, and a thread that ended by a
    // failure is no longer running, so neither blocks a new run.
    return Globals::gDiskSpaceManagerThread && Globals::gDiskSpaceManagerThread->isRunning();
}

bool StartRun()
{
    if (IsRunning()) {
        const QString line = QStringLiteral("disk space manager thread is still running, you might consider running disk first aid, cannot remove files.");
        TessavaneSupport::writeLog(line, QStringLiteral("tlBl"));
        return false;
    }
    if (Globals::gDiskSpaceManagerThread)
        Globals::gDiskSpaceManagerThread->deleteLater(); // an earlier run that ended by a failure
    auto* thread = new DiskSpaceManagerThread(TakeSnapshot(), QCoreApplication::instance());
    // The thread object is the receiver and lives in the thread that created it, so this runs from
    // that thread's event loop, not on the worker. Globals are therefore changed where they were
    // read.
    QObject::connect(thread, &DiskSpaceManagerThread::runEnded, thread, [thread](const QDateTime& lastReaped) {
        Globals::gLastReapedMovies = lastReaped;
        if (Globals::gDiskSpaceManagerThread == thread)
            Globals::gDiskSpaceManagerThread = nullptr;
        // The signal is sent from within run(), which may not have returned yet.
        thread->wait();
        thread->deleteLater();
    });
    Globals::gDiskSpaceManagerThread = thread;
    thread->start();
    return true;
}

bool ReapNow()
{
    if (IsRunning())
        return false;
    // Puts the last pass a day back, so the run sees a new date and reaps by age even if it
    // already did so today: 5 March 14:00 becomes 4 March 14:00.
    Globals::gLastReapedMovies = Now().addSecs(-86400);
    return StartRun();
}

} // namespace DiskSpaceManager

using namespace DiskSpaceManager;

DiskSpaceManagerThread::DiskSpaceManagerThread(DiskSpaceManager::Snapshot snapshot, QObject* parent)
    : QThread(parent), settings_(std::move(snapshot))
{
}

DiskSpaceManagerThread::~DiskSpaceManagerThread()
{
    // Destroying a running QThread aborts the program, so the run is asked to stop and waited for.
    requestInterruption();
    wait();
}

void DiskSpaceManagerThread::run()
{
    // An exception leaving run() would end the program. After one, runEnded is not sent, so the
    // time of the last age pass stays as it was and a later run tries again.
    try {
        if (settings_.root.empty()) {
            const QString line = QStringLiteral("no AutoCapture root folder found, we cannot manage disk space. Please select an auto capture folder");
            TessavaneSupport::writeLog(line, QStringLiteral("tlRd"));
            emit runEnded(settings_.lastReaped);
            return;
        }
        // With no earlier pass on record, last equals now: this run skips the age pass and only
        // reports a time to count from.
        QDateTime last = settings_.lastReaped.isValid() ? settings_.lastReaped : DiskSpaceManager::Now();
        const QDateTime now = DiskSpaceManager::Now();
        if (now.date().dayOfYear() != last.date().dayOfYear()) {
            reapOldMovies(now);
            last = now;
        }
        // Measured after the age pass, so space that pass freed is taken into account.
        const int64_t free = DiskSpaceManager::FreeBytes(settings_.root);
        // An unknown figure is no full disk: nothing is deleted on it, and it is said once until the figure
        // can be read again.
        static std::atomic<bool> unknownSaid{false};
        if (free < 0) {
            if (!unknownSaid.exchange(true))
                TessavaneSupport::writeLog(QStringLiteral("the free space of the recordings volume cannot be read, no "
                                                          "recordings are deleted to make space: ") +
                                               QString::fromStdString(settings_.root.string()),
                                           QStringLiteral("tlRd"));
        } else {
            unknownSaid = false;
            // With a limit of 100000000 and 70000000 free, the pass has to free 30000000 bytes. At
            // exactly the limit the need is 0 and nothing is deleted.
            if (free <= settings_.limitBytes && !isInterruptionRequested())
                freeSpacePass(settings_.limitBytes - free);
        }
        emit runEnded(last);
    } catch (const std::exception& error) {
        // The global keeps pointing at this ended thread; the next start goes ahead.
        TessavaneSupport::writeLog(QStringLiteral("error: disk space manager: ") + QString::fromUtf8(error.what()),
                                   QStringLiteral("tlRd"));
    }
}

void DiskSpaceManagerThread::reapOldMovies(const QDateTime& now)
{
    for (const DiskSpaceManager::StreamLimit& stream : settings_.streams) {
        if (isInterruptionRequested())
            return;
        if (!stream.enabled)
            continue;
        // The cutoff is midnight at the start of a day: on 10 March at 15:00 with 3 days, the
        // folder of 7 March stays and that of 6 March goes. The cast matters because 30000 days in
        // seconds exceed 32 bits.
        QDateTime cutoff = now.addSecs(-int64_t(std::max(1, stream.days)) * 86400);
        cutoff.setTime(QTime(0, 0, 0));
        TessavaneSupport::writeLog(QStringLiteral("begin reap for movies older than ") +
                                       QLocale::system().toString(cutoff.date(), QLocale::ShortFormat) +
                                       QStringLiteral(" from stream: ") + stream.name,
                                   QStringLiteral("tlBl"));
        const fs::path folder = settings_.root / RecordingsLayout::SafeComponent(stream.name).toStdString();
        std::vector<fs::path> doomed;
        for (const fs::path& item : RecordingsLayout::DayFoldersOf(folder)) {
            const QString name = QString::fromStdString(item.filename().string());
            const QDateTime day = Globals::makeOrlamereDateFolderIntoDate(name);
            // A folder whose name does not read as a date is left alone.
            if (day.isValid() && day < cutoff) {
                TessavaneSupport::writeLog(QStringLiteral("we will delete folder: ") +
                                               QString::fromStdString(folder.filename().string()) + QLatin1Char('/') + name,
                                           QStringLiteral("tlBl"));
                doomed.push_back(item);
            }
        }
        for (const fs::path& item : doomed) {
            if (isInterruptionRequested())
                return;
            // A skipped folder is not lost: it is still older than the cutoff at a later age pass.
            if (holdsFileBeingWritten(item, cMovieWriter::FilesBeingWritten()))
                continue;
            TessavaneSupport::writeLog(QStringLiteral("deleting: ") + QString::fromStdString(folder.filename().string()) +
                                           QLatin1Char('/') + QString::fromStdString(item.filename().string()),
                                       QStringLiteral("tlBl"));
            // Only the program's own files; whatever else the user keeps there stays, and so does the folder.
            for (const fs::path& file : RecordingsLayout::OwnFilesIn(item)) {
                std::error_code ec;
                // A failure is not reported; the file stays, and with it the folder.
                fs::remove(file, ec);
            }
            removeDayFolderIfEmpty(item);
        }
    }
    TessavaneSupport::writeLog(QStringLiteral("scan for old movies complete"), QStringLiteral("tlBl"));
}

void DiskSpaceManagerThread::freeSpacePass(int64_t need)
{
    struct Candidate
    {
        double created;
        fs::path file;
    };
    // Files of all streams compete in one list, so the oldest go first whichever camera made them.
    std::vector<Candidate> candidates;
    const std::set<fs::path> open = cMovieWriter::FilesBeingWritten();
    for (const fs::path& day : RecordingsLayout::DayFolders(settings_.root)) {
        if (isInterruptionRequested())
            return;
        // A file whose creation time cannot be read never becomes a candidate, so this pass does
        // not delete it.
        for (const fs::path& file : RecordingsLayout::OwnFilesIn(day))
            if (!open.count(file))
                if (const auto created = RecordingsLayout::CreationTime(file))
                    candidates.push_back({*created, file});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Equal times fall back to the path, which gives a fixed order of deletion.
        return a.created != b.created ? a.created < b.created : a.file < b.file;
    });
    // With 30 MB needed and files of 20, 15 and 40 MB from oldest to newest, the first two go,
    // which frees 35 MB, and the third stays.
    int64_t freed = 0;
    size_t next = 0;
    // The newest file always stays.
    while (freed < need && candidates.size() - next >= 2) {
        if (isInterruptionRequested())
            return;
        const fs::path file = candidates[next++].file;
        std::error_code ec;
        // The size has to be read while the file still exists. A file that fails here, or that is
        // now being written, is passed over and not tried again in this run.
        const auto length = fs::file_size(file, ec);
        if (ec || cMovieWriter::FilesBeingWritten().count(file))
            continue;
        // Only what really went counts as freed.
        if (fs::remove(file, ec) && !ec)
            freed += int64_t(std::min<uintmax_t>(length, uintmax_t(INT64_MAX)));
        removeDayFolderIfEmpty(file.parent_path());
    }
}
