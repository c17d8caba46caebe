// The movie writer against ffprobe: codec, size, time base, every packet's time, the timeline's end; a file
// cut off while still being written; a close that does not wait for the file's finish; the final name never
// replacing a file; the event file.
#include "RecordingSupport.h"

#include "fixtures/LogCapture.h"
#include "liveview/PictureManipulationClient.h"
#include "recording/cMovieWriter.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <future>
#include <sys/stat.h>
#include <thread>

namespace {

class MovieWriterTest : public RecordingTest
{
protected:
    // A registered movie whose files lie in the day folder, as a starter makes it.
    std::shared_ptr<cCaptureMovie> Movie(const QString& base = QStringLiteral("pm 03-07-09"))
    {
        QDir().mkpath(Day());
        auto movie = std::make_shared<cCaptureMovie>();
        movie->name = QStringLiteral("auto_Porch");
        movie->MyFolderitem = (Day() + QLatin1Char('/') + base + QStringLiteral(".mp4")).toStdString();
        movie->MyUserDataFolderitem = (Day() + QLatin1Char('/') + base + QStringLiteral(".data")).toStdString();
        movie->SetupMovie();
        return movie;
    }
    QString Day() const { return root_ + QStringLiteral("/Porch/2016-07-04"); }
};

} // namespace

TEST_F(MovieWriterTest, MoviesReadBackWithTheirSizeTimeBaseAndFrameTimes)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    struct Case
    {
        int width, height, fps, frames;
        QImage::Format format;
        int wantWidth, wantHeight; // odd sides padded to even
        int fpsShown;              // "playbackfps" below 1 counts as 1
    };
    const Case cases[] = {
        {640, 480, 8, 10, QImage::Format_RGB888, 640, 480, 8},
        {321, 241, 7, 5, QImage::Format_RGB32, 322, 242, 7},
        {160, 120, 0, 3, QImage::Format_ARGB32, 160, 120, 1},
        {176, 144, 8, 4, QImage::Format_Indexed8, 176, 144, 8}, // converted before scaling
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " fps " << c.fps);
        XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), c.fps);
        const auto movie = Movie();
        for (int i = 0; i < c.frames; ++i) {
            QImage picture = TestPicture(c.width, c.height, i, c.format == QImage::Format_Indexed8 ? QImage::Format_RGB32 : c.format);
            if (c.format == QImage::Format_Indexed8)
                picture = picture.convertToFormat(QImage::Format_Indexed8);
            movie->AppendFrame(picture);
        }
        movie->AppendFrame(QImage()); // ignored
        EXPECT_EQ(movie->FrameCount, c.frames);
        movie->Close(true);
        ASSERT_TRUE(WaitComplete(movie));
        ASSERT_EQ(FilesUnder(root_), QStringList{QStringLiteral("Porch/2016-07-04/pm 03-07-09.mp4")});
        const ProbedMovie probed = Probe(QString::fromStdString(movie->FinalFile().string()));
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(probed.codec, QStringLiteral("h264"));
        EXPECT_EQ(probed.width, c.wantWidth);
        EXPECT_EQ(probed.height, c.wantHeight);
        EXPECT_EQ(probed.timeBase, QStringLiteral("1/600"));
        EXPECT_EQ(probed.pts, FrameTimes(c.frames, c.fpsShown));
        EXPECT_NEAR(probed.duration, qint64(600.0 / c.fpsShown * c.frames) / 600.0, 0.0011);
        QFile::remove(QString::fromStdString(movie->FinalFile().string()));
    }
}

// A picture of another size than the movie's (a stand-in, a camera that changed its size) is scaled into the
// frame whole: its right and bottom parts are not cut off.
TEST_F(MovieWriterTest, APictureOfAnotherSizeIsScaledIntoTheMovieWhole)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), 8);
    // Quarters: red, green / blue, white.
    const auto quarters = [](int width, int height) {
        QImage picture(width, height, QImage::Format_RGB32);
        const QColor colours[4] = {Qt::red, Qt::green, Qt::blue, Qt::white};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                picture.setPixelColor(x, y, colours[(y >= height / 2) * 2 + (x >= width / 2)]);
        return picture;
    };
    const auto movie = Movie();
    movie->AppendFrame(quarters(160, 120));
    movie->AppendFrame(quarters(320, 240)); // larger
    movie->AppendFrame(quarters(80, 60));   // smaller
    movie->Close(true);
    ASSERT_TRUE(WaitComplete(movie));
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-i",
                                            QString::fromStdString(movie->FinalFile().string()), "-f", "rawvideo",
                                            "-pix_fmt", "rgb24", "-"});
    ASSERT_TRUE(decode.waitForFinished(20000));
    const QByteArray rgb = decode.readAllStandardOutput();
    const qsizetype each = 160 * 120 * 3;
    ASSERT_EQ(rgb.size(), 3 * each);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        const QImage frame(reinterpret_cast<const uchar*>(rgb.constData() + n * each), 160, 120, 160 * 3,
                           QImage::Format_RGB888);
        const auto near = [](QColor got, QColor want) {
            return std::abs(got.red() - want.red()) < 60 && std::abs(got.green() - want.green()) < 60
                   && std::abs(got.blue() - want.blue()) < 60;
        };
        EXPECT_TRUE(near(frame.pixelColor(40, 30), Qt::red));
        EXPECT_TRUE(near(frame.pixelColor(120, 30), Qt::green));
        EXPECT_TRUE(near(frame.pixelColor(40, 90), Qt::blue));
        EXPECT_TRUE(near(frame.pixelColor(120, 90), Qt::white));
    }
}

// An adjusted picture lies in a kept block, its last row ending near the block's end; the scaler reads a
// little past a row. Pictures of every odd width are recorded, the tiniest too; one wider than the encoder
// takes gives no movie and says so, naming the stream.
TEST_F(MovieWriterTest, AdjustedPicturesOfOddWidthsAreRecorded)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    Fixtures::LogCapture log;
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), 8);
    constexpr int kHeight = 31;
    constexpr int kFrames = 3;
    std::vector<int> widths{211, 633, 4097, cMovieEncoder::kLargestSide + 1};
    for (int w = 1; w <= 17; ++w)
        widths.push_back(w);
    for (const int width : widths) {
        SCOPED_TRACE(testing::Message() << width << "x" << kHeight);
        const auto movie = Movie(QStringLiteral("w%1").arg(width));
        for (int i = 0; i < kFrames; ++i) {
            std::vector<uint8_t> rows(size_t(width) * 4 * kHeight, uint8_t(40 * i + 30));
            movie->AppendFrame(PictureManipulation::PictureFromReply(rows.data(), width, kHeight, width * 4, i == 1));
        }
        movie->Close(true);
        ASSERT_TRUE(WaitComplete(movie));
        if (movie->FinalFile().empty()) {
            EXPECT_GT(width, cMovieEncoder::kLargestSide) << "no movie";
            EXPECT_TRUE(log.Lines().contains(QStringLiteral("tlBl: unable to create AVAssetWriterInput in Porch")))
                << log.Lines().join('\n').toStdString();
            continue;
        }
        const ProbedMovie probed = Probe(QString::fromStdString(movie->FinalFile().string()));
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        EXPECT_EQ(probed.width, width + (width & 1));
        EXPECT_EQ(probed.height, kHeight + 1);
        EXPECT_EQ(probed.pts, FrameTimes(kFrames, 8));
    }
}

TEST_F(MovieWriterTest, BitRateIsFixedByTheFirstFrameAndReportedAtClose)
{
    Fixtures::LogCapture log;
    struct Case
    {
        int width, height, fps, quality;
        int32_t bitRate;
        const char* shown;
    };
    // The last: a movie that got no frame.
    const Case cases[] = {{640, 480, 8, 300, 737280, "737"}, {1280, 720, 8, 250, 1843200, "1,843"}, {0, 0, 8, 300, 0, "0"}};
    for (const Case& c : cases) {
        XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), c.fps);
        XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("defaultquality"), c.quality);
        const auto movie = Movie();
        const int frames = c.width > 0 ? 2 : 0;
        if (frames) {
            movie->AppendFrame(TestPicture(c.width, c.height, 1));
            movie->AppendFrame(TestPicture(c.width / 2, c.height / 2, 2)); // a later size changes nothing
        }
        EXPECT_EQ(movie->quality, c.bitRate);
        movie->Close(true);
        ASSERT_TRUE(WaitComplete(movie));
        const QString prefix = QStringLiteral("tlBl:  finished recording from Porch (flattened %1 frames in ").arg(frames);
        const QString suffix = QStringLiteral(" seconds. Bitrate was: %1kbps)").arg(QLatin1String(c.shown));
        const QStringList lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.startsWith(prefix) && line.endsWith(suffix);
        })) << lines.join('\n').toStdString();
        QFile::remove(QString::fromStdString(movie->FinalFile().string()));
    }
    EXPECT_EQ(cCaptureMovie::FormatSeconds(0.25), QStringLiteral("0.25"));
    EXPECT_EQ(cCaptureMovie::FormatSeconds(3), QStringLiteral("3.0"));
    EXPECT_EQ(cCaptureMovie::FormatSeconds(0.1234), QStringLiteral("0.123"));
    EXPECT_EQ(cCaptureMovie::FormatKilobits(0), QStringLiteral("0"));
    EXPECT_EQ(cCaptureMovie::FormatKilobits(1234567.4), QStringLiteral("1,234,567"));
}

TEST_F(MovieWriterTest, AFileCutOffMidRecordingStillPlays)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    const auto movie = Movie();
    // Five seconds of movie: a key frame, and so a whole fragment on disk, every eight frames.
    for (int i = 0; i < 41; ++i)
        movie->AppendFrame(TestPicture(320, 240, i));
    const QString temp = QString::fromStdString(movie->MyTempFolderitem.string());
    ASSERT_TRUE(QFileInfo(temp).fileName().startsWith(QStringLiteral("recording - ")));
    // The crash: the file as it stands, less its last bytes, read while the worker still writes.
    const QString cut = temp_.path() + QStringLiteral("/cut.mp4");
    ProbedMovie probed;
    ASSERT_TRUE(WaitUntil(
        [&] {
            QFile source(temp);
            if (!source.open(QIODevice::ReadOnly))
                return false;
            const QByteArray bytes = source.readAll();
            QFile copy(cut);
            if (!copy.open(QIODevice::WriteOnly | QIODevice::Truncate))
                return false;
            copy.write(bytes.left(bytes.size() - 100));
            copy.close();
            probed = Probe(cut);
            // All but the fragment being filled and the one cut into: at most about two seconds lost.
            return probed.ok && probed.pts.size() >= 32;
        },
        20000))
        << probed.error.toStdString();
    EXPECT_TRUE(movie->FrameCount == 41 && !movie->IsClosed());
    EXPECT_EQ(probed.codec, QStringLiteral("h264"));
    EXPECT_EQ(probed.timeBase, QStringLiteral("1/600"));
    ASSERT_GE(probed.pts.size(), 8u);
    const auto times = FrameTimes(int(probed.pts.size()), 8);
    EXPECT_EQ(probed.pts, times);
    movie->Close(true);
    ASSERT_TRUE(WaitComplete(movie));
    EXPECT_FALSE(QFile::exists(temp));
}

TEST_F(MovieWriterTest, FinalNameNeverReplacesAFile)
{
    QDir().mkpath(Day());
    QFile earlier(Day() + QStringLiteral("/pm 03-07-09.mp4"));
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier movie");
    earlier.close();

    for (int n = 2; n <= 3; ++n) {
        const auto movie = Movie();
        movie->events.emplace_back(QDateTime(QDate(2016, 7, 4), QTime(15, 7, 9)), QStringLiteral("motion"));
        movie->AppendFrame(TestPicture(64, 48, n));
        movie->Close(true);
        ASSERT_TRUE(WaitComplete(movie));
        EXPECT_EQ(QFileInfo(QString::fromStdString(movie->FinalFile().string())).fileName(),
                  QStringLiteral("pm 03-07-09 (%1).mp4").arg(n));
    }
    ASSERT_TRUE(earlier.open(QIODevice::ReadOnly));
    EXPECT_EQ(earlier.readAll(), QByteArray("an earlier movie"));
    EXPECT_EQ(FilesUnder(Day()), (QStringList{"pm 03-07-09 (2).data", "pm 03-07-09 (2).mp4", "pm 03-07-09 (3).data",
                                              "pm 03-07-09 (3).mp4", "pm 03-07-09.mp4"}));
}

TEST_F(MovieWriterTest, AMovieWithoutFramesLeavesOnlyItsEventFile)
{
    const auto silent = Movie(QStringLiteral("am 09-05-03"));
    silent->Close(true);
    ASSERT_TRUE(WaitComplete(silent));
    EXPECT_TRUE(FilesUnder(root_).isEmpty()); // no events, no frames: nothing at all

    const auto noted = Movie(QStringLiteral("am 12-15-02"));
    const QDateTime first(QDate(2016, 7, 4), QTime(0, 15, 2));
    noted->events.emplace_back(first, QStringLiteral("door opened"));
    noted->events.emplace_back(first.addSecs(5), QString());
    noted->Close(true);
    ASSERT_TRUE(WaitComplete(noted));
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")));
    ASSERT_EQ(FilesUnder(root_), QStringList{QStringLiteral("Porch/2016-07-04/am 12-15-02.data")});
    QFile data(Day() + QStringLiteral("/am 12-15-02.data"));
    ASSERT_TRUE(data.open(QIODevice::ReadOnly));
    const QLocale locale = QLocale::system();
    EXPECT_EQ(QString::fromUtf8(data.readAll()),
              locale.toString(first.time(), QLocale::LongFormat) + QStringLiteral(" door opened\n") +
                  locale.toString(first.addSecs(5).time(), QLocale::LongFormat) + QStringLiteral(" \n"));
}

TEST_F(MovieWriterTest, AnEventFileNeverReplacesAnotherMoviesOrPairsWithIt)
{
    // Three movies of one stream begun in the same second: with frames, without, with again.
    struct Step
    {
        bool frames;
        const char* note;
        const char* movie; // the name it takes, "" for none
    };
    const Step steps[] = {{true, "first", "pm 03-07-09.mp4"}, {false, "second", ""}, {true, "third", "pm 03-07-09 (3).mp4"}};
    for (const Step& step : steps) {
        const auto movie = Movie();
        movie->events.emplace_back(QDateTime(QDate(2016, 7, 4), QTime(15, 7, 9)), QString::fromLatin1(step.note));
        if (step.frames)
            movie->AppendFrame(TestPicture(64, 48, 1));
        movie->Close(true);
        ASSERT_TRUE(WaitComplete(movie));
        EXPECT_EQ(QString::fromStdString(movie->FinalFile().filename().string()), QLatin1String(step.movie));
    }
    // The frameless one's events take a name that pairs with no movie; each movie keeps its own.
    EXPECT_EQ(FilesUnder(Day()), (QStringList{"pm 03-07-09 (2).data", "pm 03-07-09 (3).data", "pm 03-07-09 (3).mp4",
                                              "pm 03-07-09.data", "pm 03-07-09.mp4"}));
    const std::pair<const char*, const char*> notes[] = {
        {"pm 03-07-09.data", "first"}, {"pm 03-07-09 (2).data", "second"}, {"pm 03-07-09 (3).data", "third"}};
    for (const auto& [file, note] : notes) {
        QFile data(Day() + QLatin1Char('/') + QLatin1String(file));
        ASSERT_TRUE(data.open(QIODevice::ReadOnly)) << file;
        EXPECT_TRUE(QString::fromUtf8(data.readAll()).trimmed().endsWith(QLatin1String(note))) << file;
    }
}

// The caller's thread carries every camera's frames: a full queue never holds it. Pictures are dropped
// instead, and what the writer holds stays within its budget, one picture at least whatever its size.
TEST_F(MovieWriterTest, AFullQueueDropsAtOnceAndHoldsNoMoreThanItsBudget)
{
    struct Case
    {
        int width, height;
        int queued; // beside the picture the worker holds
    };
    // 8 MB pictures: eight within 64 MB. A picture above the budget (71 MB) still finds a place.
    const Case cases[] = {{1920, 1080, 7}, {4200, 4200, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        // The file is a pipe nobody reads yet: the writer's thread is stuck opening it, so nothing drains.
        const QString pipe = temp_.path() + QStringLiteral("/w%1.mp4").arg(c.width);
        ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
        cMovieWriter writer(QStringLiteral("auto_Porch"), pipe.toStdString());
        ASSERT_TRUE(writer.Prepare(nullptr));
        const QImage picture = TestPicture(c.width, c.height, 1, QImage::Format_RGB32);
        EXPECT_EQ(cMovieWriter::QueueDepthFor(picture), c.queued);
        ASSERT_TRUE(writer.Append(picture, 0, 75, 8, 2'000'000));
        ASSERT_TRUE(WaitUntil([&] { return writer.Queued() == 0; }));
        // Each picture beyond the bound would have held a caller that waits for room a second or more.
        const int more = 12;
        QElapsedTimer clock;
        clock.start();
        for (int i = 2; i <= more + 1; ++i)
            writer.Append(picture, (i - 1) * 75, 75, 8, 2'000'000);
        EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs);
        EXPECT_EQ(writer.Queued(), c.queued);
        EXPECT_EQ(writer.Dropped(), more - c.queued);
        EXPECT_TRUE(c.queued == 1 || (c.queued + 1) * picture.sizeInBytes() <= cMovieWriter::kQueueBudget);

        // A reader comes: what was queued is written, whole.
        QByteArray movie;
        std::thread reader([&] {
            QFile in(pipe);
            if (in.open(QIODevice::ReadOnly))
                movie = in.readAll();
        });
        EXPECT_TRUE(writer.Finish());
        reader.join();
        EXPECT_TRUE(writer.Started());
        EXPECT_GT(movie.size(), 1000);
    }
}

// Every camera's frames come on one thread: a movie whose encoder cannot keep up drops its own frames and
// holds no other camera's. Its closing report names the camera as the user knows it.
TEST_F(MovieWriterTest, AMovieThatCannotKeepUpHoldsNoOtherCamerasFrames)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    Fixtures::LogCapture log;
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), 8);
    const auto stuck = Movie();
    // Its file is a pipe nobody reads yet: its encoder takes nothing from its queue.
    const QString pipe = QString::fromStdString(stuck->MyTempFolderitem.string());
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    const QString yard = root_ + QStringLiteral("/Yard/2016-07-04");
    QDir().mkpath(yard);
    const auto other = std::make_shared<cCaptureMovie>();
    other->name = QStringLiteral("auto_Yard");
    other->StreamID = 2;
    other->MyFolderitem = (yard + QStringLiteral("/pm 03-07-09.mp4")).toStdString();
    other->SetupMovie();

    // Well past what the stuck movie's queue takes; a wait of a second for each would add up to eight.
    const QImage large = TestPicture(1920, 1080, 1, QImage::Format_RGB32);
    const int held = cMovieWriter::QueueDepthFor(large) + 1;
    const int frames = held + 9;
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= frames; ++i) {
        stuck->AppendFrame(large);
        other->AppendFrame(TestPicture(320, 240, i));
    }
    EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs);
    EXPECT_EQ(stuck->FrameCount, frames);
    other->Close(true);
    ASSERT_TRUE(WaitComplete(other));
    const ProbedMovie probed = Probe(QString::fromStdString(other->FinalFile().string()));
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_EQ(probed.pts, FrameTimes(frames, 8));

    QByteArray written;
    std::thread reader([&] {
        QFile in(pipe);
        if (in.open(QIODevice::ReadOnly))
            written = in.readAll();
    });
    stuck->Close(true);
    const bool complete = WaitComplete(stuck);
    reader.join();
    ASSERT_TRUE(complete);
    EXPECT_GT(written.size(), 1000);
    const QStringList lines = log.Lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("tlBl: dropped %1 frames of Porch: the encoder could not keep up")
                                   .arg(frames - held)))
        << lines.join('\n').toStdString();
    // The frames it kept waited in its own queue for the reader, and say so, naming their stream.
    EXPECT_FALSE(lines.filter(QRegularExpression(QStringLiteral("^tlBl: waited \\d+0ms for stream to write out preroll: \"Porch\"$")))
                     .isEmpty());
}

// A movie whose pictures stop coming lets its encoder's pictures go well before it ends; the file holds
// every picture so far meanwhile, and goes on with a key frame when pictures come again.
TEST_F(MovieWriterTest, AnIdleMovieLetsItsEncoderGoAndGoesOnWhenPicturesCome)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    const QString file = temp_.path() + QStringLiteral("/idle.mp4");
    cMovieWriter writer(QStringLiteral("auto_Porch"), file.toStdString(), 200);
    ASSERT_TRUE(writer.Prepare(nullptr));
    const auto append = [&](int n) {
        const int64_t pts = cMovieEncoder::FrameTime(n, 8);
        writer.Append(TestPicture(320, 240, n, QImage::Format_RGB32), pts, cMovieEncoder::FrameTime(n + 1, 8) - pts, 8,
                      184'320);
    };
    for (int n = 1; n <= 5; ++n)
        append(n);
    ASSERT_TRUE(WaitUntil([&] { return writer.Resting(); }, AfterTimer(200)));
    // Still open, and every picture is in the file: the last fragment went out as the encoder rested.
    const ProbedMovie resting = Probe(file);
    ASSERT_TRUE(resting.ok) << resting.error.toStdString();
    EXPECT_EQ(resting.pts, FrameTimes(5, 8));

    for (int n = 6; n <= 10; ++n)
        append(n);
    // The writer's thread wakes for them: it rests no more once it has taken the first (and not again before a
    // rest period without one).
    EXPECT_TRUE(WaitUntil([&] { return !writer.Resting(); }));
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(writer.Dropped(), 0);
    const ProbedMovie probed = Probe(file);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_EQ(probed.codec, QStringLiteral("h264"));
    EXPECT_EQ(probed.pts, FrameTimes(10, 8));
    // Both encoders' pictures decode, without a complaint.
    QProcess decode;
    decode.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt",
                                            "rgb24", "-"});
    ASSERT_TRUE(decode.waitForFinished(20000));
    EXPECT_EQ(decode.readAllStandardOutput().size(), 10 * 320 * 240 * 3);
    EXPECT_TRUE(decode.readAllStandardError().isEmpty());

    // A writer without an encoder (its file could not be made) sits idle past the rest unharmed.
    cMovieWriter broken(QStringLiteral("auto_Porch"), (temp_.path() + QStringLiteral("/none/idle.mp4")).toStdString());
    ASSERT_TRUE(broken.Prepare(nullptr));
    broken.Append(TestPicture(320, 240, 1, QImage::Format_RGB32), 0, 75, 8, 184'320);
    ASSERT_TRUE(WaitUntil([&] { return broken.Broken(); }));
    RunEventsFor(3 * 200);
    EXPECT_FALSE(broken.Finish());
}

TEST_F(MovieWriterTest, ACloseDoesNotWaitForTheFinishAndCompletesOnceTheFileIsDone)
{
    if (!HaveFfmpeg())
        GTEST_SKIP() << "ffmpeg not installed";
    Fixtures::LogCapture log;
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("playbackfps"), 8);
    XMLModule::XMLRoot->SetIntegervalue(QStringLiteral("defaultquality"), 300);
    const auto movie = Movie();
    const QString temp = QString::fromStdString(movie->MyTempFolderitem.string());
    // The file is a pipe nobody reads yet: its finish cannot end before the reader comes, however long.
    ASSERT_EQ(::mkfifo(temp.toLocal8Bit().constData(), 0600), 0);
    movie->events.emplace_back(QDateTime(QDate(2016, 7, 4), QTime(15, 7, 9)), QStringLiteral("motion"));
    for (int i = 0; i < 10; ++i)
        movie->AppendFrame(TestPicture(320, 240, i));
    std::promise<void> come;
    QByteArray written;
    std::thread reader([&, came = come.get_future()] {
        came.wait_for(std::chrono::seconds(60)); // a close that waits is let go after that, and fails
        QFile in(temp);
        if (in.open(QIODevice::ReadOnly))
            written = in.readAll();
    });

    QElapsedTimer clock;
    clock.start();
    movie->Close(true);
    EXPECT_LT(clock.elapsed(), kLoadedMachineMarginMs);
    EXPECT_TRUE(movie->IsClosed());
    EXPECT_FALSE(MovieCapture::GetMovieByName(QStringLiteral("auto_Porch")));
    // The event loop goes on while the file waits; it keeps its temporary name and stays protected.
    RunEventsFor(300);
    EXPECT_FALSE(movie->IsComplete());
    EXPECT_TRUE(movie->FinalFile().empty());
    EXPECT_TRUE(cMovieWriter::FilesBeingWritten().count(movie->MyTempFolderitem));
    EXPECT_FALSE(QFileInfo::exists(Day() + QStringLiteral("/pm 03-07-09.mp4")));
    EXPECT_FALSE(QFileInfo::exists(Day() + QStringLiteral("/pm 03-07-09.data")));
    const QString summary = QStringLiteral("tlBl:  finished recording from Porch (flattened 10 frames in ");
    const auto summaryLine = [&] {
        const QStringList lines = log.Lines();
        const auto found = std::find_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(summary); });
        return found == lines.end() ? QString() : *found;
    };
    EXPECT_TRUE(summaryLine().isEmpty()) << summaryLine().toStdString();

    come.set_value();
    ASSERT_TRUE(WaitUntil([&] { return movie->IsComplete(); }, 20000));
    reader.join();
    EXPECT_EQ(QString::fromStdString(movie->FinalFile().filename().string()), QStringLiteral("pm 03-07-09.mp4"));
    EXPECT_FALSE(QFileInfo::exists(temp));
    EXPECT_FALSE(cMovieWriter::FilesBeingWritten().count(movie->MyTempFolderitem));
    EXPECT_TRUE(QFileInfo::exists(Day() + QStringLiteral("/pm 03-07-09.data")));
    // The summary counts the time from the close to the end of the finish, reader's wait included.
    const QString line = summaryLine();
    ASSERT_FALSE(line.isEmpty()) << log.Lines().join('\n').toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" seconds. Bitrate was: 184kbps)"))) << line.toStdString();
    EXPECT_GE(line.mid(summary.size()).section(QLatin1Char(' '), 0, 0).toDouble(), 0.3) << line.toStdString();

    const QString copy = temp_.path() + QStringLiteral("/read.mp4");
    QFile out(copy);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(written);
    out.close();
    const ProbedMovie probed = Probe(copy);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_EQ(probed.pts, FrameTimes(10, 8));
}
