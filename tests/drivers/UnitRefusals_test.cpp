// Units a session's queue drops because its worker is behind (this computer could not decode them in time; the
// camera sent them whole) are the computer's losses, and so are the pictures the decoder then withholds until its
// next key picture: the camera counts them in the decode workers' minute line, as the MJPEG driver does, and
// never tells them as damaged pictures.
#include "RTSPHarness.h"

#include "drivers/common/ConnectionNotice.h"
#include "drivers/rtsp/AccessUnitDecoder.h"
#include "drivers/rtsp/UnitQueue.h"
#include "drivers/rtsp/UnitRefusals.h"
#include "fixtures/LogCapture.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <vector>

namespace {

constexpr int kPictures = 100;
constexpr int kKeyEvery = 25;

// An H.264 test pattern coded by FFmpeg's own program, one entry per access unit; empty when it cannot be made.
std::vector<std::vector<uint8_t>> h264Units()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("stream.h264"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-frames:v",
                  QString::number(kPictures), "-c:v", "libx264", "-preset", "ultrafast", "-g", QString::number(kKeyEvery),
                  "-bf", "0", "-f", "h264", path});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return {};
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return {};
    std::vector<std::vector<uint8_t>> units;
    FFmpeg::PacketPtr packet(av_packet_alloc());
    while (av_read_frame(raw, packet.get()) >= 0) {
        units.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    avformat_close_input(&raw);
    return units;
}

// A session's road from the depayloader's units to its pictures: the real queue, refusals and decoder.
struct Road
{
    cUnitQueue queue;
    cUnitRefusals refusals;
    cAccessUnitDecoder decoder{AV_CODEC_ID_H264, nullptr};
    int pictures = 0;

    // GStreamer's thread hands a unit on.
    void offer(const std::vector<uint8_t>& bytes)
    {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes.size(), nullptr);
        gst_buffer_fill(buffer, 0, bytes.data(), bytes.size());
        queue.Offer(buffer);
        gst_buffer_unref(buffer);
    }
    // The worker takes what waits.
    void work()
    {
        cUnitQueue::Unit unit;
        while (queue.Take(unit)) {
            const GStreamer::MappedBuffer bytes(unit.buffer.get());
            ASSERT_TRUE(bytes.Mapped());
            const cAccessUnitDecoder::Unit whole{bytes.Data(), bytes.Size(), unit.discont, unit.corrupt};
            refusals.Decode(decoder, AV_CODEC_ID_H264, whole, [this](AVFrame*) { ++pictures; }, unit.behind);
        }
    }
};

struct HeldUpRow
{
    const char* name;
    int heldUpFor; // units offered while the worker is held up (from the first); 0: it keeps up
    int64_t lost;  // pictures the computer lost: dropped by the full queue, then withheld until a key picture
};

} // namespace

class UnitRefusalsTest : public RTSPTest
{
protected:
    void SetUp() override
    {
        RTSPTest::SetUp();
        cGstMovie::InitGStreamer();
        units_ = h264Units();
        if (units_.size() != size_t(kPictures))
            GTEST_SKIP() << "ffmpeg cannot code H.264 here";
    }
    std::vector<std::vector<uint8_t>> units_;
};

// The worker held up while the camera sends on: what the full queue drops and what the decoder then withholds
// are kept as the computer's, in one count, and nothing as a damaged picture; every picture the road did not
// show is in that count. The camera then counts them in the minute line of frames the computer could not decode
// in time, and says nothing of pictures that are none.
TEST_F(UnitRefusalsTest, UnitsLostToAFullQueueAreTheComputersNeverDamagedPictures)
{
    static_assert(cUnitQueue::kUnits == 60, "the rows count on a queue of 60 units");
    const HeldUpRow rows[] = {
        {"KeepsUp", 0, 0},
        // One unit dropped (60), then 61..74 withheld until the key picture at 75.
        {"OneDropped", 61, 15},
        // 60..69 dropped, 70..74 withheld.
        {"TenDropped", 70, 15},
        // 60..89 dropped, the key picture at 75 among them: 90..99 withheld to the end.
        {"AKeyPictureDropped", 90, 40},
    };
    for (const HeldUpRow& row : rows) {
        SCOPED_TRACE(row.name);
        Road road;
        for (int i = 0; i < kPictures; ++i) {
            road.offer(units_[size_t(i)]);
            if (i + 1 >= row.heldUpFor)
                road.work();
        }
        std::vector<cUnitRefusals::Refusal> refused = road.refusals.Take();
        EXPECT_EQ(road.pictures, kPictures - row.lost);
        int64_t behind = 0;
        for (const cUnitRefusals::Refusal& one : refused) {
            EXPECT_TRUE(one.behind) << one.type.toStdString() << " refusal of " << one.length << " bytes";
            behind += one.behind ? one.count : 0;
        }
        EXPECT_EQ(behind, row.lost);
        if (row.lost == 0) {
            EXPECT_TRUE(refused.empty());
            continue;
        }

        // The camera tells them as the computer's, in the lost-frames line at the end of its window.
        const CXMLRef r = rtspRecord(QStringLiteral("rtsp://127.0.0.1:9/x"));
        r->SetBooleanValue(QStringLiteral("Enabled"), true);
        auto camera = std::make_shared<RTSPSocket>(RTSPSocket::kRetryPeriod, 200);
        std::shared_ptr<FakeMovie> movie = std::make_shared<FakeMovie>();
        camera->MovieFactory = [movie](const QString&) { return movie; };
        camera->LoadFromXML(r);
        Fixtures::LogCapture log;
        movie->Refuse(std::move(refused));
        const QString line = QStringLiteral("Porch: %1 frames dropped in ").arg(row.lost);
        ASSERT_TRUE(WaitUntil([&] { return !log.Lines().filter(line).isEmpty(); }, AfterTimer(200)))
            << log.Lines().join('|').toStdString();
        RunEventsFor(300);
        const QStringList lines = log.Lines().filter(QStringLiteral("Porch"));
        ASSERT_EQ(lines.size(), 1) << lines.join('|').toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral(", the computer could not decode them all in time"))) << lines[0].toStdString();
        EXPECT_NE(camera->GetStatus(), cConnectionNotice::NoPictureStatus());
        camera->Delete();
    }
}
