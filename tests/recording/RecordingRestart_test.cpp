// Recording on a disk that fills or a folder that cannot be written: one log line, the movie kept up to
// its last whole fragment and playable, and a new movie once the files can be written again.
#include "RecordingSupport.h"

#include "fixtures/LogCapture.h"
#include "recording/cRestartRecordingTimer.h"

#include <QFile>
#include <QFileInfo>

#include <random>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// ffmpeg's full decode of a movie: its complaints (empty when the whole movie decodes) and its frames.
struct Decoded
{
    bool ran = false;
    QString errors;
    int frames = 0;
};
Decoded Decode(const QString& file)
{
    Decoded result;
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-v", "error", "-nostats", "-i", file, "-f", "null", "-"});
    result.ran = ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
    result.errors = QString::fromUtf8(ffmpeg.readAllStandardError()).trimmed();
    result.frames = int(Probe(file).pts.size());
    return result;
}

class RecordingRestartTest : public RecordingTest
{
protected:
    void SetUp() override
    {
        RecordingTest::SetUp();
        camera_ = PictureCamera::Make(QStringLiteral("Porch"));
        camera_->current = TestPicture(320, 240, 1);
        camera_->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), true);
    }
    void TearDown() override
    {
        camera_->Delete();
        RecordingTest::TearDown();
        if (!mounted_.isEmpty())
            ::umount2(mounted_.toLocal8Bit().constData(), MNT_DETACH);
    }
    // A small file system of its own for the recordings; false where mounting is not allowed.
    bool MountSmallDisk(const char* size)
    {
        const QString disk = temp_.path() + QStringLiteral("/disk");
        QDir().mkpath(disk);
        const QByteArray options = QByteArray("size=") + size;
        if (::mount("tmpfs", disk.toLocal8Bit().constData(), "tmpfs", 0, options.constData()) != 0)
            return false;
        mounted_ = disk;
        root_ = disk + QStringLiteral("/movies");
        Globals::AutoCaptureRootFolder = root_.toStdString();
        return true;
    }
    // Fills the small disk but for about `keep` bytes.
    void FillLeaving(qint64 keep)
    {
        struct statvfs fs{};
        ASSERT_EQ(::statvfs(mounted_.toLocal8Bit().constData(), &fs), 0);
        const qint64 free = qint64(fs.f_bavail) * qint64(fs.f_frsize);
        QFile filler(mounted_ + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'x');
        for (qint64 left = free - keep; left > 0; left -= block.size())
            filler.write(block.constData(), std::min<qint64>(left, block.size()));
        filler.close();
    }
    std::shared_ptr<cCaptureMovie> Movie() const { return MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")); }
    // Frames from the camera until the stream's movie closes itself (or `frames` are in).
    bool FeedUntilClosed(int frames)
    {
        const auto movie = Movie();
        if (!movie)
            return false;
        for (int i = 0; i < frames && !movie->IsClosed(); ++i) {
            MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("Porch"), NoisyPicture(320, 240, rng_));
            if (i % 8 == 7)
                RunEventsFor(20); // lets the writer's thread catch up now and then
        }
        return movie->IsClosed();
    }
    QStringList Movies() const
    {
        QStringList movies;
        for (const QString& file : FilesUnder(root_))
            if (file.endsWith(QStringLiteral(".mp4")))
                movies << root_ + QLatin1Char('/') + file;
        return movies;
    }
    static int Count(const QStringList& lines, const QString& text)
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(text); }));
    }

    std::shared_ptr<PictureCamera> camera_;
    QString mounted_;
    std::mt19937 rng_{7};
};

} // namespace

TEST_F(RecordingRestartTest, AFullDiskIsLoggedOnceKeepsAPlayableMovieAndRecordingComesBack)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    if (::geteuid() != 0 || !MountSmallDisk("4m"))
        GTEST_SKIP() << "cannot mount a small file system here";
    FillLeaving(300 * 1024);
    Fixtures::LogCapture log;
    const QString failure = QStringLiteral("tlBl: recording from Porch stopped: No space left on device");

    ASSERT_TRUE(MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, camera_->GetXML(), QString(), true));
    ASSERT_TRUE(FeedUntilClosed(3000)) << "the disk never filled";
    EXPECT_FALSE(Movie());
    EXPECT_FALSE(MovieCapture::AmIRecording(QStringLiteral("Porch")));
    EXPECT_EQ(MovieCapture::PendingRestarts(), 1);
    ASSERT_TRUE(log.WaitFor(failure)) << log.Lines().join('\n').toStdString();

    // The movie stops at its last whole fragment, under its final name, and decodes to its end.
    QStringList movies = Movies();
    ASSERT_EQ(movies.size(), 1) << FilesUnder(root_).join(',').toStdString();
    EXPECT_FALSE(movies[0].contains(QStringLiteral("recording - ")));
    Decoded decoded = Decode(movies[0]);
    EXPECT_TRUE(decoded.ran);
    EXPECT_EQ(decoded.errors, QString());
    EXPECT_GE(decoded.frames, 8);

    // Space again: within the restart period a movie starts that records (a try made while the disk was
    // still full fails as the first did, without another line).
    ASSERT_TRUE(QFile::remove(mounted_ + QStringLiteral("/filler")));
    std::shared_ptr<cCaptureMovie> again;
    ASSERT_TRUE(WaitUntil(
        [&] {
            again = Movie();
            if (!again)
                return false;
            for (int i = 0; i < 40 && !again->IsClosed(); ++i)
                MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("Porch"), TestPicture(320, 240, i));
            RunEventsFor(300);
            MovieCapture::ProcessCaptureQueue(camera_->uniqueID(), QStringLiteral("Porch"), TestPicture(320, 240, 99));
            return !again->IsClosed();
        },
        AfterTimer(2 * cRestartRecordingTimer::kPeriodMs)));
    EXPECT_TRUE(again->ConstantRecording);
    MovieCapture::CompleteAllMovies();
    movies = Movies();
    const auto newest = std::find_if(movies.begin(), movies.end(), [&](const QString& m) {
        return QFileInfo(m).canonicalFilePath() == QFileInfo(QString::fromStdString(again->FinalFile().string())).canonicalFilePath();
    });
    ASSERT_NE(newest, movies.end());
    decoded = Decode(*newest);
    EXPECT_EQ(decoded.errors, QString());
    EXPECT_EQ(decoded.frames, again->FrameCount);
    EXPECT_EQ(Count(log.Lines(), QStringLiteral("stopped: ")), 1) << log.Lines().join('\n').toStdString();
}

TEST_F(RecordingRestartTest, AFolderThatCannotBeMadeIsLoggedOnceAndTriedAgainWhileRecordingIsOn)
{
    // The root's place is taken by a file: no folder can be made there.
    QDir().mkpath(temp_.path());
    QFile blocker(root_);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Fixtures::LogCapture log;

    // Switched on: refused at once.
    EXPECT_FALSE(MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, camera_->GetXML(), QString(), false));
    EXPECT_FALSE(Movie());
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    EXPECT_EQ(MovieCapture::PendingRestarts(), 1);
    // Tried again while the place is still taken: the try's writer finds it so, and its movie stops at
    // its first frame, without another line.
    MovieCapture::RestartStoppedRecordings(QDateTime::currentDateTime());
    ASSERT_TRUE(FeedUntilClosed(200));
    EXPECT_FALSE(Movie());
    EXPECT_TRUE(MovieCapture::ActiveCaptures.empty());
    EXPECT_EQ(MovieCapture::PendingRestarts(), 1);
    cCaptureMovie::CompleteFinishing();
    EXPECT_EQ(Count(log.Lines(), QStringLiteral("cannot record from: Porch")), 1) << log.Lines().join('\n').toStdString();
    EXPECT_EQ(Count(log.Lines(), QStringLiteral("finished recording")), 0) << log.Lines().join('\n').toStdString();

    // The folder can be made again: the next try records, with the camera's current picture.
    ASSERT_TRUE(QFile::remove(root_));
    MovieCapture::RestartStoppedRecordings(QDateTime::currentDateTime());
    const auto movie = Movie();
    ASSERT_TRUE(movie);
    EXPECT_TRUE(movie->ConstantRecording);
    EXPECT_EQ(movie->FrameCount, 1);
    EXPECT_TRUE(MovieCapture::AmIRecording(QStringLiteral("Porch")));
    EXPECT_EQ(MovieCapture::PendingRestarts(), 0);
    EXPECT_FALSE(FeedUntilClosed(16));
    MovieCapture::CompleteAllMovies();
    EXPECT_TRUE(movie->IsComplete());
    if (HaveFfmpeg()) {
        const ProbedMovie probed = Probe(QString::fromStdString(movie->FinalFile().string()));
        EXPECT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(int(probed.pts.size()), movie->FrameCount);
    }

    // Switched off meanwhile: a waiting stream is dropped at its next try.
    ResetRecording();
    ASSERT_TRUE(QDir(root_).removeRecursively());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(MovieCapture::AutoConstantCapture(QStringLiteral("Porch"), 0, camera_->GetXML(), QString(), false));
    camera_->GetXML()->SetBooleanValue(QStringLiteral("RecordAll0"), false);
    ASSERT_TRUE(QFile::remove(root_));
    MovieCapture::RestartStoppedRecordings(QDateTime::currentDateTime());
    EXPECT_FALSE(Movie());
    EXPECT_EQ(MovieCapture::PendingRestarts(), 0);
}
