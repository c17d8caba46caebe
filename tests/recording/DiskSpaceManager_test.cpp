// The disk-space manager on a small folder tree, with the free-space reading and the clock in the test's
// hands: which day folders the age pass takes, which files the free-space pass takes and what it counts.
#include "RecordingSupport.h"

#include "fixtures/LogCapture.h"
#include "recording/DiskSpaceManagerThread.h"
#include "recording/cMovieWriter.h"
#include "recording/diskSpaceManagerTimer.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <atomic>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the real disk-space manager over a temporary recordings tree and checks which files and
// folders are left. The fixture installs a clock and a free-space probe that read its own members,
// so a test sets the date and the free bytes, starts a run and waits for the global thread pointer
// to clear before it looks at the tree. A run has an age pass, driven by each camera's settings
// and the last-reaped stamp, and a free-space pass, driven by the limit in the XML root. Because
// the run works on its own thread, clock, probe and settings are changed between runs, and
// teardown waits for the run to end before it removes the hooks.
class DiskSpaceManagerTest : public RecordingTest
{
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        Globals::gLastReapedMovies = QDateTime();
        // Until SetNow is called the pointer is null and the manager gets an invalid date.
        DiskSpaceManager::SetClock([this] { return now_.load() ? *now_.load() : QDateTime(); });
        DiskSpaceManager::SetFreeSpaceProbe([this](const fs::path&) { return free_.load(); });
        fs::create_directories(Root());
    }
    void TearDown() override
    {
        // The hooks capture this fixture, so they may be removed only once no run can still call
        // them.
        EXPECT_TRUE(WaitUntil([] { return !DiskSpaceManager::IsRunning(); }, 10000));
        DrainDeferredDeletes();
        DiskSpaceManager::SetClock(nullptr);
        DiskSpaceManager::SetFreeSpaceProbe(nullptr);
        Globals::gLastReapedMovies = QDateTime();
        for (auto& c : cameras_)
            c->Delete();
        RecordingTest::TearDown();
    }
    fs::path Root() const { return root_.toStdString(); }
    void SetNow(const QDateTime& when)
    {
        // Call this between runs only: after the first call now_ already points at clock_, and the
        // value is overwritten in place.
        clock_ = when;
        now_ = &clock_;
    }
    // Creates a file of that length (sparse), in creation order oldest first.
    fs::path File(const QString& relative, qint64 length = 1)
    {
        const fs::path path = Root() / relative.toStdString();
        fs::create_directories(path.parent_path());
        QFile f(QString::fromStdString(path.string()));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Resizing sets the length without writing data, so files of tens of megabytes cost almost
        // no disk space.
        f.resize(length);
        f.close();
        usleep(2000); // distinct creation times
        return path;
    }
    fs::path Folder(const QString& relative)
    {
        const fs::path path = Root() / relative.toStdString();
        fs::create_directories(path);
        return path;
    }
    // One run to its end.
    bool Run(bool forceAgePass = false)
    {
        // ReapNow forces the age pass, while StartRun leaves that to the last-reaped stamp. False
        // means that the start was refused or the run did not end in ten seconds.
        const bool started = forceAgePass ? DiskSpaceManager::ReapNow() : DiskSpaceManager::StartRun();
        return started && WaitUntil([] { return !Globals::gDiskSpaceManagerThread; }, 10000);
    }
    std::shared_ptr<TestCamera> Camera(const QString& name)
    {
        // The fixture keeps a reference to each camera so that TearDown can call Delete on it.
        cameras_.push_back(TestCamera::Create(TestCamera::Record(name)));
        return cameras_.back();
    }
    QDateTime clock_;
    std::atomic<QDateTime*> now_{nullptr};
    std::atomic<int64_t> free_{1'000'000'000'000};
    std::vector<std::shared_ptr<TestCamera>> cameras_;
};

// Makes a file impossible to delete for the rest of the test (immutable for root, a locked folder else).
struct Undeletable
{
    explicit Undeletable(const fs::path& file) : file_(file)
    {
        if (::geteuid() != 0) {
            // Removing a file needs write permission on its folder, not on the file, so the parent
            // is locked. This protects everything else in that folder too, so give the file a
            // folder of its own.
            locked_ = ::chmod(file.parent_path().c_str(), 0555) == 0;
            return;
        }
        // Root ignores permission bits, hence the immutable flag here.
        const int fd = ::open(file.c_str(), O_RDONLY);
        int flags = 0;
        // The current flags are read first and the new bit is added to them, so the file's other
        // attributes survive. If any step fails, as on a filesystem without these flags, locked_
        // stays false and the test can skip.
        locked_ = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                  (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (fd >= 0)
            ::close(fd);
    }
    // Undoes the lock when the test body ends, before TearDown, because a file still locked could
    // not be cleaned up with the temporary tree.
    ~Undeletable()
    {
        if (::geteuid() != 0) {
            ::chmod(file_.parent_path().c_str(), 0755);
            return;
        }
        const int fd = ::open(file_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    }
    fs::path file_;
    bool locked_ = false;
};

} // namespace

TEST_F(DiskSpaceManagerTest, FreeSpacePassTakesTheOldestOwnFilesAndCountsOnlyWhatWent)
{
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("DiskSpaceLimit"), 100);
    free_ = 60'000'000; // 40,000,000 bytes to free
    SetNow(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    // The oldest candidate, so it is tried first. If its 30,000,000 bytes were counted although
    // the delete failed, a alone would bring the total to 45,000,000 and c and f would stay.
    const fs::path stuck = File("Gate/2026-12-09/am 01-00-00.mp4", 30'000'000);
    const fs::path a = File("Porch/2026-12-10/am 01-00-00.mp4", 15'000'000);
    // The files that must not count are large on purpose. Adding these 50,000,000 bytes would meet
    // the need at once and leave c and f in place, which the checks below would catch.
    const fs::path foreign = File("Porch/2026-12-10/notes.txt", 50'000'000);
    const fs::path c = File("Gate/2026-12-11/pm 02-00-00.mp4", 15'000'000);
    const fs::path notDay = File("Porch/misc/am 03-00-00.mp4", 50'000'000);
    const fs::path loose = File("Porch/am 03-30-00.mp4", 50'000'000);
    // Only the writer on the next line protects this file: with no writer, a file of this name is
    // deleted, as a later test shows. The writer must therefore live until the run is over.
    const fs::path open = File("Porch/2026-12-12/recording - 5.mp4", 20'000'000);
    const cMovieWriter writing(QStringLiteral("auto_Porch"), open); // a movie being written
    const fs::path f = File("Porch/2026-12-12/am 04-00-00.mp4", 15'000'000);
    const fs::path target = (temp_.path() + QStringLiteral("/elsewhere.mp4")).toStdString();
    QFile(QString::fromStdString(target.string())).open(QIODevice::WriteOnly);
    // The link has a valid recording name in a valid day folder, yet neither it nor its target may
    // go.
    fs::create_symlink(target, Root() / "Porch/2026-12-12/am 06-00-00.mp4");
    usleep(2000);
    const fs::path newest = File("Gate/2026-12-13/am 05-00-00.mp4", 1'000'000);
    const Undeletable lock(stuck);
    if (!lock.locked_)
        GTEST_SKIP() << "cannot make a file undeletable here";

    ASSERT_TRUE(Run());
    // The stuck file freed nothing, so three movies had to go to reach 40,000,000 bytes.
    for (const fs::path& gone : {a, c, f})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const fs::path& kept : {stuck, foreign, notDay, loose, open, newest, target})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(Root() / "Porch/2026-12-12/am 06-00-00.mp4"));
    // An emptied day folder goes, its stream folder stays; a day folder with other files stays.
    EXPECT_FALSE(fs::exists(Root() / "Gate/2026-12-11"));
    EXPECT_TRUE(fs::exists(Root() / "Gate"));
    EXPECT_TRUE(fs::exists(Root() / "Porch/2026-12-10"));
}

TEST_F(DiskSpaceManagerTest, FreeSpacePassLeavesTheNewestAndStopsAtTheLimit)
{
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("DiskSpaceLimit"), 100);
    SetNow(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    const fs::path only = File("Porch/2026-12-10/am 01-00-00.mp4", 5);
    free_ = 0; // however low: one candidate stays
    ASSERT_TRUE(Run());
    EXPECT_TRUE(fs::exists(only));

    // Created before the first file is removed; after the next two lines exactly two candidates
    // remain.
    const fs::path older = File("Porch/2026-12-11/am 01-00-00.mp4", 5);
    fs::remove(only);
    const fs::path newer = File("Porch/2026-12-12/am 01-00-00.mp4", 5);
    free_ = 100'000'000; // equal to the limit: gathered, nothing needed
    ASSERT_TRUE(Run());
    EXPECT_TRUE(fs::exists(older) && fs::exists(newer));
    // With two candidates and no free bytes the older one would go under a limit of 100, so its
    // survival here comes from the limit alone.
    XMLModule::XMLRoot->SetStringValue(QStringLiteral("DiskSpaceLimit"), QStringLiteral("none"));
    free_ = 0; // a limit of nothing never deletes
    ASSERT_TRUE(Run());
    EXPECT_TRUE(fs::exists(older) && fs::exists(newer));
}

TEST_F(DiskSpaceManagerTest, AgePassOncePerDayTakesRealDayFoldersBeforeTheCutoff)
{
    Fixtures::LogCapture log;
    const auto porch = Camera(QStringLiteral("Porch"));
    porch->GetXML()->SetBooleanValue(QStringLiteral("deleteAfter"), true);
    // From 2026-12-13, 120 days back is 2026-08-15. That day itself is kept and 2026-08-14 is the
    // first to go.
    porch->GetXML()->SetIntegervalue(QStringLiteral("DeleteAfterDays"), 120);
    const auto gate = Camera(QStringLiteral("Gate"));
    gate->GetXML()->SetBooleanValue(QStringLiteral("deleteAfter0"), true); // the stream's own keys win
    // One day back from 2026-12-13 is 2026-12-12, so that folder stays and 2026-12-11 goes.
    gate->GetXML()->SetIntegervalue(QStringLiteral("DeleteAfterDays0"), 0); // below 1 counts as 1
    Camera(QStringLiteral("Yard")); // no "deleteAfter": no age pass
    // Besides the two days around each cutoff, the list holds names that are not accepted as days:
    // plain text, a month and day without leading zeros, and a leading dot.
    for (const char* f : {"Porch/2026-08-15", "Porch/2026-08-14", "Porch/notes", "Porch/2026-8-1", "Porch/.2020-01-01",
                          "Porch/2020-01-03", "Gate/2026-12-12", "Gate/2026-12-11", "Yard/2020-01-01"})
        Folder(QString::fromLatin1(f));
    File("Porch/2026-08-14/am 01-00-00.mp4");
    const fs::path outside = Folder(QStringLiteral("../outside-2020"));
    const fs::path kept = File("../outside-2020/am 01-00-00.mp4");
    // An old day name that is really a link out of the tree. The link and the movie behind it must
    // both survive.
    fs::create_directory_symlink(outside, Root() / "Porch/2020-01-02");
    // This folder is years past the cutoff and stays only because a movie in it is being written.
    const cMovieWriter writing(QStringLiteral("auto_Porch"), Root() / "Porch/2020-01-03/recording - 9.mp4");

    // The first run only stamps the day.
    const QDateTime morning(QDate(2026, 12, 13), QTime(0, 30));
    SetNow(morning);
    ASSERT_TRUE(Run());
    // The stamp was null before this run, so there was no earlier day to compare with, and the
    // overdue folder is still there.
    EXPECT_EQ(Globals::gLastReapedMovies, morning);
    EXPECT_TRUE(fs::exists(Root() / "Porch/2026-08-14"));

    // Forced (as "Reap Files Now" does): the age pass runs and stamps its start.
    ASSERT_TRUE(Run(true));
    EXPECT_EQ(Globals::gLastReapedMovies, morning);
    const QStringList gone = {"Porch/2026-08-14", "Gate/2026-12-11"};
    const QStringList stay = {"Porch/2026-08-15", "Porch/notes", "Porch/2026-8-1", "Porch/.2020-01-01",
                              "Porch/2020-01-03", "Gate/2026-12-12", "Yard/2020-01-01"};
    for (const QString& g : gone)
        EXPECT_FALSE(fs::exists(Root() / g.toStdString())) << g.toStdString();
    for (const QString& s : stay)
        EXPECT_TRUE(fs::exists(Root() / s.toStdString())) << s.toStdString();
    EXPECT_TRUE(fs::is_symlink(Root() / "Porch/2020-01-02"));
    EXPECT_TRUE(fs::exists(kept));
    // The log writes the cutoff day in the system locale's short format, so the expected text is
    // built the same way and not spelled out.
    const QString shortDate = QLocale::system().toString(QDate(2026, 8, 15), QLocale::ShortFormat);
    for (const QString& line : {QStringLiteral("tlBl: begin reap for movies older than ") + shortDate +
                                    QStringLiteral(" from stream: Porch"),
                                QStringLiteral("tlBl: we will delete folder: Porch/2026-08-14"),
                                QStringLiteral("tlBl: deleting: Porch/2026-08-14"),
                                QStringLiteral("tlBl: scan for old movies complete")})
        EXPECT_TRUE(log.WaitFor(line, kLoadedMachineMarginMs)) << line.toStdString();

    // Later the same day: no age pass; after midnight: one.
    Folder(QStringLiteral("Porch/2026-08-13"));
    SetNow(morning.addSecs(3600));
    ASSERT_TRUE(Run());
    EXPECT_TRUE(fs::exists(Root() / "Porch/2026-08-13"));
    SetNow(morning.addDays(1));
    ASSERT_TRUE(Run());
    EXPECT_FALSE(fs::exists(Root() / "Porch/2026-08-13"));
    EXPECT_EQ(Globals::gLastReapedMovies, morning.addDays(1));
}

TEST_F(DiskSpaceManagerTest, OneRunAtATimeAndNoRootIsReported)
{
    Fixtures::LogCapture log;
    diskSpaceManagerTimer timer;
    EXPECT_EQ(timer.Period(), 300000);
    EXPECT_EQ(timer.Mode(), cTimer::ModeMultiple);

    // A run held at its free-space reading.
    std::atomic<bool> release{false};
    // Holds the run on its own thread until release is set, which makes the overlap certain and
    // not a matter of timing. The value returned then, 2 to the power 50, is far above any need,
    // so nothing is deleted.
    DiskSpaceManager::SetFreeSpaceProbe([&](const fs::path&) {
        while (!release)
            usleep(1000);
        return int64_t(1) << 50;
    });
    timer.Event_Action();
    ASSERT_TRUE(DiskSpaceManager::IsRunning());
    // The timer firing during a run must not start a second one, and a forced reap is refused as
    // well.
    timer.Event_Action();
    EXPECT_FALSE(DiskSpaceManager::ReapNow());
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlBl: disk space manager thread is still running, you might consider "
                                           "running disk first aid, cannot remove files.")));
    // The held run cannot end before this, so it has to come before the wait.
    release = true;
    ASSERT_TRUE(WaitUntil([] { return !Globals::gDiskSpaceManagerThread; }));

    // Without a root the run still starts and ends normally, so Run returns true and the problem
    // shows only in the log.
    Globals::AutoCaptureRootFolder.clear();
    ASSERT_TRUE(Run());
    EXPECT_TRUE(log.WaitFor(QStringLiteral("tlRd: no AutoCapture root folder found, we cannot manage disk space. "
                                           "Please select an auto capture folder")));
}

namespace {

// What a user may keep in a day folder besides the recordings: none of it is the program's to delete.
const char* const kForeign[] = {"notes.txt",     "sub/keep.txt",        "my edit.mp4",         ".hidden",
                                ".thumbnail",    ".partial-download",   "am 01-00-00 (1).mp4", "am 1-00-00.mp4",
                                "pm 02-00-00 (02).data", "recording - 012.mp4", "am 01-00-00.mp4.part"};

} // namespace

TEST_F(DiskSpaceManagerTest, BothPassesDeleteOnlyTheProgramsOwnFilesAndOnlyEmptyDayFolders)
{
    const auto porch = Camera(QStringLiteral("Porch"));
    porch->GetXML()->SetBooleanValue(QStringLiteral("deleteAfter"), true);
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("DiskSpaceLimit"), 100);
    const QDateTime morning(QDate(2026, 12, 13), QTime(0, 30));
    SetNow(morning);

    struct Case
    {
        const char* pass;
        bool byAge;
    };
    // The same tree is built for each pass in turn, with the other pass kept idle, so a failure
    // points to one of them.
    for (const Case c : {Case{"age", true}, Case{"free space", false}}) {
        SCOPED_TRACE(c.pass);
        // Two doomed day folders: one shared with the user's own files, one holding recordings only.
        const QString shared = QStringLiteral("Porch/2020-01-01/");
        const QString own = QStringLiteral("Porch/2020-01-02/");
        std::vector<fs::path> ours;
        // These differ only slightly from the foreign names above: a repeat number of 2 is the
        // program's, while 1 or 02 is not, and "recording - 5" is, while "recording - 012" is not.
        // With no writer open, the temporary name counts as a leftover and goes too.
        for (const char* name : {"am 01-00-00.mp4", "am 01-00-00.data", "pm 02-00-00 (2).mp4", "recording - 5.mp4"})
            ours.push_back(File(shared + QLatin1String(name)));
        std::vector<fs::path> theirs;
        for (const char* name : kForeign)
            theirs.push_back(File(shared + QLatin1String(name)));
        for (const char* name : {"am 03-00-00.mp4", "am 03-00-00.data"})
            ours.push_back(File(own + QLatin1String(name)));
        // One left with nothing visible but the user's hidden files: they stay, and so does the folder.
        const QString hidden = QStringLiteral("Porch/2020-01-03/");
        ours.push_back(File(hidden + QStringLiteral("am 04-00-00.mp4")));
        for (const char* name : {".thumbnail", ".partial-download"})
            theirs.push_back(File(hidden + QLatin1String(name)));
        // Survives both passes: it belongs to the clock's own day, and the free-space pass leaves
        // the newest candidate.
        const fs::path newest = File(QStringLiteral("Porch/2026-12-13/am 12-10-00.mp4"));

        if (c.byAge) {
            // Far above the limit, so the free-space pass has nothing to do. The run is forced
            // because an ordinary first run would only stamp the day.
            free_ = 1'000'000'000'000;
            ASSERT_TRUE(Run(true));
        } else {
            // A stamp from the clock's own day makes the manager treat the age pass as done.
            Globals::gLastReapedMovies = morning; // no age pass
            // The files hold one byte each, so the 100,000,000 bytes needed are not reached and
            // every candidate but the newest goes.
            free_ = 0;
            ASSERT_TRUE(Run());
        }
        for (const fs::path& gone : ours)
            EXPECT_FALSE(fs::exists(gone)) << gone;
        for (const fs::path& kept : theirs)
            EXPECT_TRUE(fs::exists(kept)) << kept;
        // The two folders with the user's files remain, even the one where only hidden files are
        // left; the folder that held recordings alone is removed.
        EXPECT_TRUE(fs::exists(Root() / shared.toStdString()));
        EXPECT_TRUE(fs::exists(Root() / hidden.toStdString()));
        EXPECT_FALSE(fs::exists(Root() / own.toStdString()));
        EXPECT_TRUE(fs::exists(newest));
        // Clears the tree so that the second case does not start with files kept by the first.
        fs::remove_all(Root() / "Porch");
    }
}

TEST_F(DiskSpaceManagerTest, AnUnknownFreeSpaceDeletesNothingAndIsSaidOnce)
{
    Fixtures::LogCapture log;
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("DiskSpaceLimit"), 100);
    SetNow(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    const fs::path older = File("Porch/2026-12-10/am 01-00-00.mp4", 5);
    const fs::path newer = File("Porch/2026-12-12/am 01-00-00.mp4", 5);
    const QString line = QStringLiteral("tlRd: the free space of the recordings volume cannot be read, no recordings "
                                        "are deleted to make space: ") + root_;
    // A negative reading means that the free space is unknown. Taken as a number it would be below
    // the limit, and the older movie would be deleted.
    free_ = -1;
    ASSERT_TRUE(Run());
    ASSERT_TRUE(Run());
    EXPECT_TRUE(fs::exists(older) && fs::exists(newer));
    // Two runs failed to read the space but only the first reported it, so the message does not
    // repeat on every run.
    EXPECT_EQ(log.Lines().count(line), 1);

    // Readable again, then lost again: said again.
    free_ = 1'000'000'000'000;
    ASSERT_TRUE(Run());
    free_ = -1;
    ASSERT_TRUE(Run());
    EXPECT_TRUE(fs::exists(older));
    EXPECT_EQ(log.Lines().count(line), 2);
}
