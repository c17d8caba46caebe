// A movie switch does no disk work on the event loop: on a disk that keeps every writer waiting (its file
// system frozen), streams still switch to their next movies, other cameras' frames still go to theirs and
// timers still fire; once the disk thaws no frame is lost, every movie plays and every event file is there.
#include "RecordingSupport.h"

#include <QFile>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace {

class MovieSwitchTest : public RecordingTest
{
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        if (::geteuid() != 0 || !MountDisk())
            GTEST_SKIP() << "cannot mount a file system of its own here";
        for (const char* name : {"Porch", "Yard", "Gate"}) {
            auto camera = PictureCamera::Make(QString::fromLatin1(name));
            camera->current = TestPicture(320, 240, int(cameras_.size()));
            camera->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), true);
            cameras_.push_back(std::move(camera));
        }
    }
    void TearDown() override
    {
        Thaw();
        RecordingTest::TearDown();
        for (auto& camera : cameras_)
            camera->Delete();
        if (diskFd_ >= 0)
            ::close(diskFd_);
        if (!mounted_.isEmpty())
            ::umount2(mounted_.toLocal8Bit().constData(), MNT_DETACH);
    }

    // An ext4 file system in a file of the test's own, which can be frozen.
    bool MountDisk()
    {
        const QString image = temp_.path() + QStringLiteral("/disk.img");
        const QString disk = temp_.path() + QStringLiteral("/disk");
        QDir().mkpath(disk);
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(64 << 20))
            return false;
        file.close();
        const auto run = [](const QString& program, const QStringList& arguments) {
            QProcess process;
            process.start(program, arguments);
            return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                   process.exitCode() == 0;
        };
        if (!run(QStringLiteral("mkfs.ext4"), {"-q", "-F", image}) ||
            !run(QStringLiteral("mount"), {"-o", "loop", image, disk}))
            return false;
        mounted_ = disk;
        diskFd_ = ::open(disk.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        root_ = disk + QStringLiteral("/movies");
        Globals::AutoCaptureRootFolder = root_.toStdString();
        return diskFd_ >= 0;
    }
    // Every write to the disk waits from now until Thaw (or until the watchdog gives up on the event loop).
    bool Freeze()
    {
        if (::ioctl(diskFd_, FIFREEZE, 0) != 0)
            return false;
        frozen_ = true;
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!answered_.wait_for(lock, std::chrono::milliseconds(2 * kLoadedMachineMarginMs), [&] { return !frozen_; })) {
                heldByDisk_ = true; // the event loop never came back while the disk was frozen
                ::ioctl(diskFd_, FITHAW, 0);
                frozen_ = false;
            }
        });
        return true;
    }
    void Thaw()
    {
        {
            const std::lock_guard lock(mutex_);
            if (frozen_)
                ::ioctl(diskFd_, FITHAW, 0);
            frozen_ = false;
        }
        answered_.notify_all();
        if (watchdog_.joinable())
            watchdog_.join();
    }

    void Feed(PictureCamera& camera, int seed)
    {
        const QString name = camera.GetXML()->GetStringValue(QStringLiteral("Name"));
        MovieCapture::ProcessCaptureQueue(camera.uniqueID(), name, TestPicture(320, 240, seed));
    }
    static std::shared_ptr<cCaptureMovie> MovieOf(const char* stream)
    {
        return MovieCapture::GetMovieByName(QStringLiteral("auto_") + QLatin1String(stream));
    }
    static std::shared_ptr<cCaptureQueueIndex> EntryOf(const char* stream)
    {
        for (const auto& entry : MovieCapture::ActiveCaptures)
            if (entry->StreamName == QLatin1String(stream))
                return entry;
        return nullptr;
    }
    // The movie under its final name holds every frame offered to it, and plays.
    static void ExpectWhole(const std::shared_ptr<cCaptureMovie>& movie)
    {
        ASSERT_TRUE(movie->IsComplete()) << movie->name.toStdString();
        ASSERT_FALSE(movie->FinalFile().empty()) << movie->name.toStdString();
        const ProbedMovie probed = Probe(QString::fromStdString(movie->FinalFile().string()));
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(probed.codec, QStringLiteral("h264"));
        EXPECT_EQ(int(probed.pts.size()), movie->FrameCount) << movie->name.toStdString();
    }

    std::vector<std::shared_ptr<PictureCamera>> cameras_;
    QString mounted_;
    int diskFd_ = -1;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool frozen_ = false;
    std::atomic<bool> heldByDisk_{false};
    std::thread watchdog_;
};

} // namespace

TEST_F(MovieSwitchTest, StreamsSwitchMoviesWhileTheDiskHoldsEveryWriterAndNoFrameIsLost)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    PictureCamera& porch = *cameras_[0];
    PictureCamera& yard = *cameras_[1];
    PictureCamera& gate = *cameras_[2];
    // Porch and Yard record and have files; Gate's segment has an event and no frame yet.
    for (PictureCamera* camera : {&porch, &yard})
        ASSERT_TRUE(MovieCapture::AutoConstantCapture(camera->GetXML()->GetStringValue(QStringLiteral("Name")), 0,
                                                      camera->GetXML(), QString(), true));
    ASSERT_TRUE(MovieCapture::AutoConstantCapture(QStringLiteral("Gate"), 0, gate.GetXML(), QStringLiteral("switched on"), false));
    for (int i = 0; i < 8; ++i) {
        Feed(porch, i);
        Feed(yard, i);
    }
    const auto porchFirst = MovieOf("Porch");
    const auto yardMovie = MovieOf("Yard");
    const auto gateFirst = MovieOf("Gate");
    ASSERT_TRUE(porchFirst && yardMovie && gateFirst);
    ASSERT_TRUE(WaitUntil([&] { return QDir(root_ + QStringLiteral("/Porch")).exists() && QDir(root_ + QStringLiteral("/Yard")).exists(); }));

    ASSERT_TRUE(Freeze());
    // Porch's segment ends with its next frame, and Gate's, without a frame, at the stale-movie scan: both
    // go on in new movies.
    EntryOf("Porch")->EndDate = QDateTime::currentDateTime().addSecs(-1);
    Feed(porch, 8);
    EntryOf("Gate")->EndDate = QDateTime::currentDateTime().addSecs(-120);
    MovieCapture::CloseStaleMovies(QDateTime::currentDateTime());
    const auto porchNext = MovieOf("Porch");
    const auto gateNext = MovieOf("Gate");
    // The event loop answers: the frames of every camera go on to their movies, and a timer fires.
    bool fired = false;
    QTimer::singleShot(1, [&] { fired = true; });
    for (int i = 9; i < 17; ++i) {
        Feed(porch, i);
        Feed(yard, i);
        Feed(gate, i);
    }
    EXPECT_TRUE(WaitUntil([&] { return fired; }));
    const bool answeredWhileFrozen = !heldByDisk_.load();
    Thaw();
    EXPECT_TRUE(answeredWhileFrozen) << "the event loop waited for the disk";

    ASSERT_TRUE(porchNext && porchNext != porchFirst);
    ASSERT_TRUE(gateNext && gateNext != gateFirst);
    EXPECT_TRUE(porchFirst->IsClosed() && gateFirst->IsClosed());
    // Each began with its camera's current picture.
    EXPECT_EQ(porchFirst->FrameCount, 1 + 9);
    EXPECT_EQ(yardMovie->FrameCount, 1 + 16);
    // Porch's new segment: the current picture, then the 8 frames fed while the disk was frozen.
    EXPECT_EQ(porchNext->FrameCount, 9);
    EXPECT_EQ(gateNext->FrameCount, 9);

    ASSERT_TRUE(WaitComplete(porchFirst));
    ASSERT_TRUE(WaitComplete(gateFirst));
    MovieCapture::CompleteAllMovies();
    for (const auto& movie : {porchFirst, porchNext, yardMovie, gateNext})
        ExpectWhole(movie);
    // Gate's first segment had no frame: its event file alone, in the folder made for it.
    EXPECT_TRUE(gateFirst->FinalFile().empty());
    QFile events(QString::fromStdString(gateFirst->MyUserDataFolderitem.string()));
    ASSERT_TRUE(events.open(QIODevice::ReadOnly)) << events.fileName().toStdString();
    EXPECT_TRUE(events.readAll().endsWith(" switched on\n"));
}
