// ffmpeg as the camera (chunked HTTP/1.1 multipart answer): every frame of the subscribed stream lands in
// the shared-memory export, pixel for pixel the decode of the JPEG that arrived, and is announced.
#include "DriverHarness.h"

#include "drivers/common/SharedFrameExport.h"
#include "fixtures/ServerView.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtEndian>

#include <turbojpeg.h>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool listening(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1] == local && fields[3] == "0A")
            return true;
    }
    return false;
}

} // namespace

class MJPEGFfmpegTest : public DriverTest
{
};

TEST_F(MJPEGFfmpegTest, ExportHoldsTheDecodedFrameAndEachFrameIsAnnounced)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg not installed";
    ASSERT_TRUE(link().ConnectWithSession());

    const quint16 port = freePort();
    QProcess ffmpeg;
    ffmpeg.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=10",
                  "-c:v", "mjpeg", "-f", "mpjpeg", "-content_type", "multipart/x-mixed-replace;boundary=ffmpeg",
                  "-listen", "1", QStringLiteral("http://127.0.0.1:%1/cam.mjpg").arg(port)});
    ASSERT_TRUE(ffmpeg.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return listening(port); }, 10000));

    const CXMLRef r = record(port, QStringLiteral("Porch"));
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

    ffmpeg.kill();
    ffmpeg.waitForFinished();
}
