// ffmpeg as the camera (chunked HTTP/1.1 multipart answer): every frame of the subscribed stream lands in
// the shared-memory export, pixel for pixel the decode of the JPEG that arrived, and is announced; served as
// ffmpeg gives it unless told a type, its pictures show.
#include "DriverHarness.h"

#include "drivers/common/SharedFrameExport.h"
#include "fixtures/FfmpegCamera.h"
#include "fixtures/ServerView.h"

#include <QStandardPaths>
#include <QtEndian>

#include <turbojpeg.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

class MJPEGFfmpegTest : public DriverTest
{
};

TEST_F(MJPEGFfmpegTest, ExportHoldsTheDecodedFrameAndEachFrameIsAnnounced)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg not installed";
    ASSERT_TRUE(link().ConnectWithSession());

    Fixtures::FfmpegCamera camera(Fixtures::FfmpegCamera::Errors::Forwarded);
    ASSERT_TRUE(camera.Start(Fixtures::FfmpegCamera::TestPattern(640, 480)));
    ASSERT_TRUE(WaitUntil([&] { return camera.Listening(); }, 10000));

    const CXMLRef r = record(camera.Port(), QStringLiteral("Porch"));
    r->SetBooleanValue(QStringLiteral("Enabled"), true);
    const auto driver = load(r); // enabled in the record: connects while loading
    const QString exportName = cSharedFrameExport::NameFor(driver->UniqueID);
    struct Unlink
    {
        QString name;
        ~Unlink() { shm_unlink(("/" + name.toUtf8()).constData()); }
    } cleanup{exportName};
    Globals::gStreamSubscribers.insert(driver->UniqueID);
    const size_t noticesBefore = size_t(server().CountOf("SFrm"));

    FrameCounter frames(driver.get());
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 5; }, 15000));
    EXPECT_TRUE(driver->Parser().Chunked());
    EXPECT_EQ(driver->Parser().Boundary(), QByteArray("--ffmpeg"));
    ASSERT_TRUE(server().WaitForCommand("SFrm", int(noticesBefore) + frames.count()));
    // One notice per exported frame, for this stream.
    for (const cTargetCommand& command : server().Commands()) {
        if (command.Command == "SFrm") {
            EXPECT_EQ(command.TargetClassID, driver->UniqueID);
        }
    }

    // Stop taking frames, then compare the export with a decode of the JPEG it came from.
    driver->SetEnabled(false);
    // A frame taken before the switch-off still finishes its road: let it land first.
    ASSERT_TRUE(WaitForRoad(*driver));
    const QByteArray jpeg = driver->LastData;
    ASSERT_TRUE(jpeg.startsWith("\xFF\xD8"));
    tjhandle decoder = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                  (unsigned long)jpeg.size(), &w, &h, &sub, &space),
              0);
    std::vector<unsigned char> expected(size_t(w) * h * 3);
    tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.constData()), (unsigned long)jpeg.size(),
                  expected.data(), w, w * 3, h, TJPF_RGB, 0);
    tjDestroy(decoder);

    ServerView reader(exportName);
    ASSERT_NE(reader.fd, -1);
    EXPECT_EQ(reader.data[0], 1);
    EXPECT_EQ(reader.u32(3), 640u);
    EXPECT_EQ(reader.u32(7), 480u);
    EXPECT_EQ(reader.u32(31), 640u * 480u * 3u);
    EXPECT_EQ(std::memcmp(reader.data + 35, expected.data(), expected.size()), 0);
}

// ffmpeg started as a new user starts it ("-f mpjpeg -listen 1", no type given): an answer of type
// application/octet-stream that names no boundary, its body opening with its delimiter line. Its pictures
// show, and nothing says that none come.
TEST_F(MJPEGFfmpegTest, FfmpegsOwnAnswerShowsItsPictures)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg not installed";
    Fixtures::FfmpegCamera camera;
    ASSERT_TRUE(camera.Start(Fixtures::FfmpegCamera::TestPattern(320, 240), Fixtures::FfmpegCamera::Type::FfmpegsOwn));
    ASSERT_TRUE(WaitUntil([&] { return camera.Listening(); }, 10000));
    const auto driver = load(record(camera.Port()));
    FrameCounter frames(driver.get());
    Fixtures::LogCapture log;
    driver->SetEnabled(true);
    // At 10 a second, the first few well within the time after which none counts as none.
    ASSERT_TRUE(WaitUntil([&] { return frames.count() >= 5; }, AfterTimer(driver->NoPicturePeriod)))
        << frames.count() << " frames, " << driver->GetStatus().toStdString();
    EXPECT_EQ(driver->Parser().ContentType(), QByteArray("application/octet-stream"));
    EXPECT_EQ(driver->Parser().Boundary(), QByteArray("--ffmpeg"));
    EXPECT_EQ(driver->GetStatus(), QStringLiteral("Connected..."));
    EXPECT_EQ(driver->GetImage(0).size(), QSize(320, 240));
    EXPECT_TRUE(log.Lines().filter(QStringLiteral(" no picture")).isEmpty());
}
