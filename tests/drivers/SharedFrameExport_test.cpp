// The shared-memory frame export: its name, header, pixels, view sizing and growth of the object, and the
// lines it logs when the object cannot be opened, mapped or filled.
#include "drivers/common/FrameClock.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/LogCapture.h"
#include "fixtures/LogLimiterCounts.h"
#include "fixtures/ServerView.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Unlinker
{
    QString name;
    ~Unlinker()
    {
        shm_unlink(("/" + name.toUtf8()).constData());
        ::rmdir(path().constData());
        ::unlink(path().constData());
    }
    // Where the object of that name lives: something else put there (a folder, a FIFO) keeps the name from
    // being made or opened as a shared-memory object.
    QByteArray path() const { return "/dev/shm/" + name.toUtf8(); }
};

// The export's lines among those logged.
QStringList exportLines(const Fixtures::LogCapture& log)
{
    return log.Lines().filter(QStringLiteral("shared memory"));
}

// Files may grow no further than `bytes` while this lives; growing past it fails with EFBIG instead of
// raising SIGXFSZ.
struct FileSizeLimit
{
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
    }
    rlimit saved{};
    void (*previous)(int) = SIG_DFL;
};

// The JPEG without its quantisation tables: its header still reads, its pixels cannot be decoded.
QByteArray withoutQuantTables(QByteArray jpeg)
{
    for (qsizetype i = 2; i + 3 < jpeg.size();) {
        if (uint8_t(jpeg[i]) != 0xFF)
            return {};
        const uint8_t marker = uint8_t(jpeg[i + 1]);
        if (marker == 0xDA)
            return jpeg;
        const qsizetype length = (uint8_t(jpeg[i + 2]) << 8) | uint8_t(jpeg[i + 3]);
        if (marker == 0xDB)
            jpeg.remove(i, 2 + length);
        else
            i += 2 + length;
    }
    return {};
}

double testID(int n)
{
    return double(getpid()) * 1000.0 + n; // unique per test process
}

} // namespace

TEST(SharedFrameExport, HeaderAndPixelsAsTheServerReadsThem)
{
    cSharedFrameExport exporter(testID(1));
    Unlinker cleanup{exporter.Name()};
    EXPECT_EQ(exporter.Name(), QStringLiteral("frame_") + QString::number(qint64(testID(1))));

    cJPEGCodec codec;
    const QImage picture = codec.Decode(FakeMJPEGCamera::MakeJPEG(640, 480, 3));
    ASSERT_FALSE(picture.isNull());
    const double before = FrameClock::Microseconds();
    ASSERT_EQ(exporter.Write(picture, true, 3'800'000'123.5, "Porch"), cSharedFrameExport::Result::Written);
    const double after = FrameClock::Microseconds();
    EXPECT_EQ(exporter.MappedSize(), 931'600u);

    ServerView server(exporter.Name());
    ASSERT_NE(server.fd, -1);
    EXPECT_EQ(server.size, size_t(cSharedFrameExport::kRegionSize));
    EXPECT_EQ(server.data[0], 1);
    EXPECT_EQ(qFromLittleEndian<uint16_t>(server.data + 1), 35);
    EXPECT_EQ(server.u32(3), 640u);
    EXPECT_EQ(server.u32(7), 480u);
    EXPECT_GE(server.f64(11), before);
    EXPECT_LE(server.f64(11), after);
    EXPECT_EQ(server.data[19], 1);
    EXPECT_EQ(server.data[20] | server.data[21] | server.data[22], 0);
    EXPECT_EQ(server.f64(23), 3'800'000'123.5);
    EXPECT_EQ(server.u32(31), 921'600u);
    for (int y = 0; y < 480; ++y)
        ASSERT_EQ(std::memcmp(server.data + 35 + y * 1920, picture.constScanLine(y), 1920), 0) << y;

    // Not recording: the flag goes back to 0 at the next export.
    ASSERT_EQ(exporter.Write(picture, false, 0, "Porch"), cSharedFrameExport::Result::Written);
    EXPECT_EQ(server.data[19], 0);
}

TEST(SharedFrameExport, ViewFollowsTheFrameSize)
{
    cSharedFrameExport exporter(testID(2));
    Unlinker cleanup{exporter.Name()};
    const struct
    {
        int w, h;
        size_t view;
    } steps[] = {{640, 480, 931'600}, {640, 480, 931'600}, {320, 240, 240'400}, {1280, 720, 2'774'800}, {1276, 720, 2'774'800}};
    for (const auto& s : steps) {
        QImage picture(s.w, s.h, QImage::Format_RGB888);
        picture.fill(Qt::red);
        ASSERT_EQ(exporter.Write(picture, false, 0, "cam"), cSharedFrameExport::Result::Written);
        EXPECT_EQ(exporter.MappedSize(), s.view) << s.w << "x" << s.h;
        // Every page of the view is backed, also the slack nobody has touched: a /dev/shm without room
        // fails the export instead of raising SIGBUS at a later write.
        const ServerView server(exporter.Name());
        struct stat st {};
        ASSERT_EQ(fstat(server.fd, &st), 0);
        EXPECT_GE(qint64(st.st_blocks) * 512, qint64(s.view)) << s.w << "x" << s.h;
    }
}

TEST(SharedFrameExport, GrowsAnObjectTooSmallForTheFrame)
{
    // An object left by an earlier run, far smaller than the frame; and later a frame beyond 10,000,000 bytes.
    const double id = testID(3);
    const QString name = cSharedFrameExport::NameFor(id);
    Unlinker cleanup{name};
    {
        const int fd = shm_open(("/" + name.toUtf8()).constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 4096), 0);
        close(fd);
    }
    cSharedFrameExport exporter(id);
    QImage small(320, 240, QImage::Format_RGB888);
    small.fill(Qt::green);
    ASSERT_EQ(exporter.Write(small, false, 0, "cam"), cSharedFrameExport::Result::Written);
    {
        ServerView server(name);
        EXPECT_EQ(server.size, size_t(cSharedFrameExport::kRegionSize)); // grown, never below 10,000,000
        EXPECT_EQ(server.u32(3), 320u);
    }
    QImage large(2560, 1440, QImage::Format_RGB888);
    large.fill(Qt::blue);
    ASSERT_EQ(exporter.Write(large, false, 0, "cam"), cSharedFrameExport::Result::Written);
    ServerView server(name);
    EXPECT_GE(server.size, size_t(35 + 2560 * 1440 * 3));
    EXPECT_EQ(server.u32(31), uint32_t(2560 * 1440 * 3));
    const unsigned char* last = server.data + 35 + 2560 * 1440 * 3 - 3;
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[2], 255);
}

// One huge frame grows the object; once frames fit again for a while it is sized back down, a frame
// between keeps it, and the object left at the end is no larger than the last frame needs.
TEST(SharedFrameExport, ShrinksBackOnceFramesFitAgainAndWhenClosed)
{
    constexpr int shrinkAfterMs = 300;
    const double id = testID(5);
    const QString name = cSharedFrameExport::NameFor(id);
    Unlinker cleanup{name};
    auto objectSize = [&] {
        ServerView server(name);
        return server.size;
    };
    cJPEGCodec codec;
    // A few kilobytes of JPEG that claim 7680 x 4320.
    const QByteArray huge = FakeMJPEGCamera::MakeJPEG(7680, 4320, 1);
    QImage small(320, 240, QImage::Format_RGB888);
    small.fill(Qt::red);
    auto smallFrames = [&](cSharedFrameExport& exporter, int count, int everyMs) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(exporter.Write(small, false, 0, "cam"), cSharedFrameExport::Result::Written);
            usleep(useconds_t(everyMs) * 1000);
        }
    };
    const size_t hugeSize = size_t(7680 * 4320 * 3);
    {
        cSharedFrameExport exporter(id, nullptr, shrinkAfterMs);
        ASSERT_EQ(exporter.WriteJPEG(codec, huge, false, 0, "cam"), cSharedFrameExport::Result::Written);
        EXPECT_GE(objectSize(), hugeSize);

        // Small frames, but the window still holds the huge one.
        smallFrames(exporter, cSharedFrameExport::kShrinkAfterFrames / 2, 25);
        EXPECT_GE(objectSize(), hugeSize);
        // A huge frame within the window keeps the size.
        ASSERT_EQ(exporter.WriteJPEG(codec, huge, false, 0, "cam"), cSharedFrameExport::Result::Written);
        smallFrames(exporter, cSharedFrameExport::kShrinkAfterFrames, 1);
        EXPECT_GE(objectSize(), hugeSize);
        // Frames that all fit for long enough: back to the least size, the frame intact for the reader.
        smallFrames(exporter, 2 * cSharedFrameExport::kShrinkAfterFrames, 15);
        EXPECT_EQ(objectSize(), size_t(cSharedFrameExport::kRegionSize));
        ServerView server(name);
        EXPECT_EQ(server.u32(3), 320u);
        EXPECT_EQ(server.u32(31), uint32_t(320 * 240 * 3));
        EXPECT_EQ(server.data[35], 255);
        EXPECT_EQ(exporter.ReadPicture().pixelColor(319, 239), QColor(Qt::red));

        // Grown once more, then one small frame and the end: the object left behind fits that frame.
        ASSERT_EQ(exporter.WriteJPEG(codec, huge, false, 0, "cam"), cSharedFrameExport::Result::Written);
        smallFrames(exporter, 1, 0);
        EXPECT_GE(objectSize(), hugeSize);
    }
    EXPECT_EQ(objectSize(), size_t(cSharedFrameExport::kRegionSize));

    // Two exports of one name in this process: the one closing leaves the other's mapping whole.
    cSharedFrameExport first(id), second(id);
    ASSERT_EQ(first.WriteJPEG(codec, huge, false, 0, "cam"), cSharedFrameExport::Result::Written);
    ASSERT_EQ(second.Write(small, false, 0, "cam"), cSharedFrameExport::Result::Written);
    {
        cSharedFrameExport third(id);
        ASSERT_EQ(third.Write(small, false, 0, "cam"), cSharedFrameExport::Result::Written);
    }
    EXPECT_GE(objectSize(), hugeSize);
    EXPECT_EQ(first.WriteJPEG(codec, huge, false, 0, "cam"), cSharedFrameExport::Result::Written);
}

TEST(SharedFrameExport, NoPictureWritesNothing)
{
    cSharedFrameExport exporter(testID(4));
    Unlinker cleanup{exporter.Name()};
    EXPECT_EQ(exporter.Write(QImage(), false, 0, "cam"), cSharedFrameExport::Result::NoRegion);
    EXPECT_FALSE(exporter.IsOpen());
    EXPECT_EQ(shm_open(("/" + exporter.Name().toUtf8()).constData(), O_RDONLY, 0), -1);
}

// The object can be neither made nor opened (a folder holds its name): one line for the whole series of
// failures; the series ends once an export finds the object open, and the next failure is told again.
TEST(SharedFrameExport, OpenFailureToldOncePerSeries)
{
    const double id = testID(6);
    cSharedFrameExport exporter(id);
    Unlinker cleanup{exporter.Name()};
    ASSERT_EQ(::mkdir(cleanup.path().constData(), 0700), 0);
    QImage small(320, 240, QImage::Format_RGB888);
    small.fill(Qt::red);
    const QString openLine = QStringLiteral("tlBl: unable to create or open previous shared memory for Porch");
    const QString mapLine = QStringLiteral("tlBl: unable to map shared memory for  \"Porch\"");
    Fixtures::LogCapture log;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(exporter.Write(small, false, 0, "Porch"), cSharedFrameExport::Result::NoRegion) << i;
    EXPECT_EQ(exportLines(log), QStringList{openLine});
    EXPECT_FALSE(exporter.IsOpen());

    // Opened at last; the second export finds it open, which ends the series.
    ASSERT_EQ(::rmdir(cleanup.path().constData()), 0);
    ASSERT_EQ(exporter.Write(small, false, 0, "Porch"), cSharedFrameExport::Result::Written);
    ASSERT_EQ(exporter.Write(small, false, 0, "Porch"), cSharedFrameExport::Result::Written);
    EXPECT_EQ(ServerView(exporter.Name()).u32(3), 320u);

    {
        // A frame the object must grow for, while files may not grow: the map fails and the region is
        // dropped, to be opened again at the next export.
        const FileSizeLimit limit(rlim_t(cSharedFrameExport::kRegionSize));
        QImage large(2560, 1440, QImage::Format_RGB888);
        large.fill(Qt::blue);
        EXPECT_EQ(exporter.Write(large, false, 0, "Porch"), cSharedFrameExport::Result::MapFailed);
    }
    EXPECT_FALSE(exporter.IsOpen());
    EXPECT_EQ(exportLines(log), QStringList({openLine, mapLine}));

    // The name taken again: a new series, told once more.
    ASSERT_EQ(shm_unlink(("/" + exporter.Name().toUtf8()).constData()), 0);
    ASSERT_EQ(::mkdir(cleanup.path().constData(), 0700), 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(exporter.Write(small, false, 0, "Porch"), cSharedFrameExport::Result::NoRegion) << i;
    EXPECT_EQ(exportLines(log), QStringList({openLine, mapLine, openLine}));

    // One flag for several exports of a camera: the line names the subject they were given.
    bool shared = false;
    cSharedFrameExport first(id, &shared), second(id, &shared);
    second.OpenFailureSubject = QStringLiteral("\"Porch\" (frame_x)");
    EXPECT_EQ(second.Write(small, false, 0, "Porch"), cSharedFrameExport::Result::NoRegion);
    EXPECT_EQ(first.Write(small, false, 0, "Porch"), cSharedFrameExport::Result::NoRegion);
    EXPECT_TRUE(shared);
    EXPECT_EQ(exportLines(log).mid(3),
              QStringList{QStringLiteral("tlBl: unable to create or open previous shared memory for \"Porch\" (frame_x)")});
}

// An object that opens but cannot be sized or mapped (a FIFO holds the name): every export opens it again,
// fails and says so, naming the stream; nothing is left open.
TEST(SharedFrameExport, MapFailureToldAtEveryExport)
{
    cSharedFrameExport exporter(testID(7));
    Unlinker cleanup{exporter.Name()};
    ASSERT_EQ(::mkfifo(cleanup.path().constData(), 0600), 0);
    QImage picture(64, 48, QImage::Format_RGB888);
    picture.fill(Qt::green);
    Fixtures::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exporter.Write(picture, false, 0, "Gate", "Gate input 2"), cSharedFrameExport::Result::MapFailed);
        EXPECT_FALSE(exporter.IsOpen());
    }
    EXPECT_EQ(exportLines(log), QStringList(3, QStringLiteral("tlBl: unable to map shared memory for  \"Gate input 2\"")));
    EXPECT_TRUE(exporter.ReadPicture().isNull());

    // The name free again: the next export makes the object.
    ASSERT_EQ(::unlink(cleanup.path().constData()), 0);
    EXPECT_EQ(exporter.Write(picture, false, 0, "Gate"), cSharedFrameExport::Result::Written);
    EXPECT_EQ(exportLines(log).size(), 3);
}

// A JPEG whose header reads but whose pixels do not decode: the header says no frame is held (never a size
// over the pixels the failed copy left), the copy failure is told at every frame, and a good frame afterwards
// is whole again.
TEST(SharedFrameExport, CopyFailureToldAtEveryFrame)
{
    cSharedFrameExport exporter(testID(8));
    Unlinker cleanup{exporter.Name()};
    // A decoder keeps the tables of the pictures it has decoded: the broken frames get one that has none.
    cJPEGCodec codec, fresh;
    const QByteArray good = FakeMJPEGCamera::MakeJPEG(320, 240, 2);
    const QByteArray broken = withoutQuantTables(FakeMJPEGCamera::MakeJPEG(640, 480, 3));
    int w = 0, h = 0;
    ASSERT_TRUE(fresh.Size(broken, w, h));
    ASSERT_EQ(QSize(w, h), QSize(640, 480));
    ASSERT_EQ(exporter.WriteJPEG(codec, good, false, 0, "Yard"), cSharedFrameExport::Result::Written);

    Fixtures::LogCapture log;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(exporter.WriteJPEG(fresh, broken, true, 0, "Yard"), cSharedFrameExport::Result::CopyFailed) << i;
    EXPECT_EQ(exportLines(log), QStringList(2, QStringLiteral("tlBl: unable to copy image data into shared memory for Yard")));
    // The export's lines are its camera's: held with the camera's others once it has spent its lines.
    const Fixtures::LogWindow window(120000);
    exporter.LogSource = QStringLiteral("Yard (camera 8)");
    Fixtures::UseUpSource(exporter.LogSource);
    EXPECT_EQ(exporter.WriteJPEG(fresh, broken, true, 0, "Yard"), cSharedFrameExport::Result::CopyFailed);
    EXPECT_EQ(exportLines(log).size(), 2);
    {
        const ServerView server(exporter.Name());
        EXPECT_EQ(server.data[0], 1);
        EXPECT_EQ(qFromLittleEndian<uint16_t>(server.data + 1), 35);
        EXPECT_EQ(server.u32(3), 0u);
        EXPECT_EQ(server.u32(7), 0u);
        EXPECT_EQ(server.u32(31), 0u);
    }
    EXPECT_TRUE(exporter.ReadPicture().isNull());

    ASSERT_EQ(exporter.WriteJPEG(codec, good, false, 0, "Yard"), cSharedFrameExport::Result::Written);
    EXPECT_EQ(exporter.ReadPicture().size(), QSize(320, 240));
    EXPECT_EQ(exportLines(log).size(), 2);
}

TEST(FrameClock, SecondsSince1904InLocalTime)
{
    EXPECT_EQ(FrameClock::TotalSeconds(QDateTime(QDate(1904, 1, 1), QTime(0, 0), Qt::LocalTime)), 0.0);
    const QDateTime date(QDate(2024, 3, 1), QTime(12, 30, 15, 250), Qt::LocalTime);
    EXPECT_DOUBLE_EQ(FrameClock::TotalSeconds(date),
                     double(date.toMSecsSinceEpoch()) / 1000.0 + 2'082'844'800.0 + date.offsetFromUtc());
    EXPECT_EQ(FrameClock::TotalSeconds(QDateTime()), 0.0);
}

TEST(JPEGCodec, DecodesOnceIntoAReusedPicture)
{
    cJPEGCodec codec;
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(320, 240, 1);
    QImage first = codec.Decode(jpeg);
    ASSERT_EQ(first.size(), QSize(320, 240));
    ASSERT_EQ(first.format(), QImage::Format_RGB888);
    const uchar* pixels = first.constBits();

    // A picture nobody else holds is decoded into again.
    QImage reuse = first;
    first = QImage();
    const QImage second = codec.Decode(jpeg, &reuse);
    EXPECT_EQ(second.constBits(), pixels);
    // One still shared elsewhere is left alone.
    QImage shared = second;
    const QImage third = codec.Decode(jpeg, &shared);
    EXPECT_NE(third.constBits(), second.constBits());

    // Bytes after the picture's end are nothing to it; bytes that are no JPEG give nothing.
    EXPECT_FALSE(codec.Decode(jpeg + "\r\n--boundary trailing").isNull());
    EXPECT_TRUE(codec.Decode("not a picture at all").isNull());
    EXPECT_TRUE(codec.Decode(QByteArray()).isNull());
}
