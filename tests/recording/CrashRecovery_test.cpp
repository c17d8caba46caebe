// A real orlamere killed while it records leaves its movie under the temporary name; the next start gives
// it its final name, and it still plays.
#include "RecordingSupport.h"

#include "fixtures/FfmpegCamera.h"
#include "fixtures/OrlamereProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Runs the real program twice in one sandbox: the first start records from a local ffmpeg test
// stream until SIGKILL cuts it off, the second starts with recording switched off and must rename
// the movie left behind. Both starts read settings built by the same function and saved to the
// sandbox, so the camera keeps its name and IDs and only the recording switches change. The final
// name is worked out from the leftover file's own timestamp, which has to be read between the two
// runs.
CXMLRef Settings(quint16 cameraPort, bool record)
{
    const CXMLRef settings = CXML::Create();
    const CXMLRef cameras = CXML::Create(QStringLiteral("Cameras"));
    const CXMLRef camera = CXML::Create(QStringLiteral("Camera"));
    camera->SetStringValue(QStringLiteral("Type"), QStringLiteral("MJPEG"));
    camera->SetStringValue(QStringLiteral("Name"), QStringLiteral("Porch"));
    camera->SetStringValue(QStringLiteral("IPAddress"), QStringLiteral("127.0.0.1"));
    camera->SetIntegervalue(QStringLiteral("Port"), cameraPort);
    camera->SetStringValue(QStringLiteral("Path"), Fixtures::FfmpegCamera::Path());
    camera->SetBooleanValue(QStringLiteral("Enabled"), record);
    camera->SetBooleanValue(QStringLiteral("RecordAll0"), record);
    camera->SetDoubleValue(QStringLiteral("UniqueID"), 4000);
    camera->SetDoubleValue(QStringLiteral("recUnitID0"), 5555);
    cameras->InsertContainer(camera);
    settings->InsertContainer(cameras);
    return settings;
}

// When the file was made as the program names it: birth time, else modification time.
QDateTime Made(const QString& file)
{
    struct statx st {};
    // A failed call gives an invalid QDateTime, which the test checks before it builds a name from
    // it.
    if (::statx(AT_FDCWD, file.toLocal8Bit().constData(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0)
        return {};
    // The kernel sets the STATX_BTIME bit in stx_mask only when the filesystem supplied a birth
    // time, so the bit is tested before the field is used.
    const statx_timestamp& t = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
    // Nanoseconds are cut to whole milliseconds: 3 s and 250,000,000 ns become 3250.
    return QDateTime::fromMSecsSinceEpoch(qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

} // namespace

TEST(CrashRecovery, AMovieCutByAKillTakesItsFinalNameAtTheNextStart)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    Fixtures::FfmpegCamera ffmpeg;
    ASSERT_TRUE(ffmpeg.Start(Fixtures::FfmpegCamera::TestPattern(320, 240)));
    ASSERT_TRUE(WaitUntil([&] { return ffmpeg.Listening(); }, 10000));

    Fixtures::OrlamereSandbox box;
    const QString root = box.HomeDir() + QStringLiteral("/Videos/orlamere");
    ASSERT_TRUE(Settings(ffmpeg.Port(), true)->SaveToFile(box.SettingsFile().toStdString()));
    auto first = box.Start();
    // Continuous recording resumes five seconds after start; wait for a few fragments, then kill.
    QString temporary;
    // The result is kept and asserted only after the kill, so a timeout does not leave the child
    // recording.
    const bool grew = WaitUntil(
        [&] {
            const QStringList files = FilesUnder(root).filter(QStringLiteral("recording - "));
            temporary = files.isEmpty() ? QString() : root + QLatin1Char('/') + files.first();
            return !temporary.isEmpty() && QFileInfo(temporary).size() > 20000;
        },
        40000);
    ::kill(pid_t(first->processId()), SIGKILL);
    ASSERT_TRUE(first->waitForFinished(20000));
    ffmpeg.Stop();
    ASSERT_TRUE(grew) << box.ErrorLines().join('\n').toStdString();
    // Read this before the second start: the rename takes this path away.
    const QDateTime made = Made(temporary);
    ASSERT_TRUE(made.isValid());
    const QString day = QFileInfo(temporary).path();
    // The day comes from the folder and only the time of day goes into the name, so the movie
    // stays in its folder.
    const QString expected = day + QLatin1Char('/') + RecordingsLayout::BaseName(made.time()) + QStringLiteral(".mp4");

    // The next start, recording nothing itself.
    ASSERT_TRUE(Settings(ffmpeg.Port(), false)->SaveToFile(box.SettingsFile().toStdString()));
    auto second = box.Start();
    const QString line = QStringLiteral("movie left unfinished named: Porch/") + QFileInfo(day).fileName() +
                         QLatin1Char('/') + QFileInfo(temporary).fileName() + QStringLiteral(" -> ") +
                         QFileInfo(expected).fileName();
    // As with the first process, the outcome is stored so that the child is stopped before
    // anything is asserted.
    const bool said = box.WaitForErrorLine(*second, line, 20000);
    ::kill(pid_t(second->processId()), SIGTERM);
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_TRUE(said) << box.ErrorLines().join('\n').toStdString();

    EXPECT_FALSE(QFileInfo::exists(temporary));
    ASSERT_TRUE(QFileInfo::exists(expected)) << FilesUnder(root).join(',').toStdString();
    const ProbedMovie probed = Probe(expected);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_EQ(probed.codec, QStringLiteral("h264"));
    // At least three timestamps must be readable, so a file with a valid header but hardly any
    // frames does not pass.
    EXPECT_GT(probed.pts.size(), 2u);
}
