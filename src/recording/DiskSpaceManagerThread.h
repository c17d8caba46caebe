// The disk-space manager: a thread that deletes the recordings of day folders older than each stream's age
// limit (once a day) and the oldest recordings while free space on the recordings volume is at or below the
// limit. It works on a copy of the settings taken on the main thread, deletes only the program's own files
// in real day folders, removes a day folder only once it is empty, never follows a symbolic link, never
// touches a movie being written and deletes nothing for space while the free space cannot be read.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QThread>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace DiskSpaceManager {

struct StreamLimit
{
    QString name;
    bool enabled = false; // "deleteAfter"
    int32_t days = 120;   // "DeleteAfterDays", at least 1
};

// What a run needs, copied from the settings and globals on the main thread.
struct Snapshot
{
    std::filesystem::path root;
    int64_t limitBytes = 0;           // "DiskSpaceLimit" megabytes of 1,000,000 bytes
    std::vector<StreamLimit> streams; // in the camera registry's order
    QDateTime lastReaped;             // Globals::gLastReapedMovies
};
Snapshot TakeSnapshot();

// Free bytes on the volume that holds path (its nearest existing folder); -1 when unknown.
int64_t FreeBytes(const std::filesystem::path& path);
// The clock the runs read.
QDateTime Now();
// Test seams: a free-space reading and a clock of the test's own; empty restores the real ones.
void SetFreeSpaceProbe(std::function<int64_t(const std::filesystem::path&)> probe);
void SetClock(std::function<QDateTime()> clock);

// A run is in progress.
bool IsRunning();
// The timer's start rule: logs and starts nothing while a run is in progress; true when a run started.
bool StartRun();
// "Reap Files Now": forces the age pass, then starts a run; false (nothing started) while one runs.
bool ReapNow();

} // namespace DiskSpaceManager

class DiskSpaceManagerThread : public QThread
{
    Q_OBJECT
public:
    explicit DiskSpaceManagerThread(DiskSpaceManager::Snapshot snapshot, QObject* parent = nullptr);
    // Asks a run still going to stop at its next item and waits for it.
    ~DiskSpaceManagerThread() override;

    // The age pass (called by the run).
    void reapOldMovies(const QDateTime& now);

signals:
    // Queued to the main thread when the run ends normally: the new Globals::gLastReapedMovies.
    void runEnded(const QDateTime& lastReaped);

protected:
    void run() override; // one run

private:
    void freeSpacePass(int64_t need);
    DiskSpaceManager::Snapshot settings_;
};

namespace Globals {
// The thread of the current (or last failed) run; null when none runs.
extern QPointer<DiskSpaceManagerThread> gDiskSpaceManagerThread;
// Start of the last age pass (or of the first run); null at launch.
extern QDateTime gLastReapedMovies;
} // namespace Globals
