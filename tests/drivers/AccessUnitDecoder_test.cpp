// The RTSP source's decoder takes whole access units as the depayloader marks them: after a loss, a join between
// key pictures or a decoder's refusal nothing goes out until a key picture comes whole, the camera is asked for
// one once per loss, and pictures return; its slice threads follow the picture's size.
#include "drivers/rtsp/AccessUnitDecoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct Coded
{
    std::vector<uint8_t> bytes;
    bool key = false;
};

// A test pattern coded by FFmpeg's own program, one entry per access unit (one JPEG per picture); empty when it
// cannot be made.
std::vector<Coded> codedStream(const QString& encoder, const QString& format, int width, int height, int pictures,
                               int keyEvery, const QStringList& extra = {})
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("stream"));
    QProcess ffmpeg;
    QStringList args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                     QStringLiteral("testsrc=size=%1x%2:rate=10").arg(width).arg(height), "-frames:v",
                     QString::number(pictures), "-c:v", encoder, "-g", QString::number(keyEvery), "-bf", "0"};
    args << extra << QStringList{"-f", format, path};
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return {};
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return {};
    std::vector<Coded> units;
    FFmpeg::PacketPtr packet(av_packet_alloc());
    while (av_read_frame(raw, packet.get()) >= 0) {
        units.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->size),
                         (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet.get());
    }
    avformat_close_input(&raw);
    return units;
}

// The unit without its first slice: what a stream joined inside the picture brings.
std::vector<uint8_t> withoutFirstSlice(AVCodecID codec, std::vector<uint8_t> bytes)
{
    std::vector<size_t> starts; // each NAL unit's start code
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    starts.push_back(bytes.size());
    for (size_t n = 0; n + 1 < starts.size(); ++n) {
        size_t header = starts[n];
        while (bytes[header] != 1)
            ++header;
        const uint8_t h = bytes[header + 1];
        const int type = codec == AV_CODEC_ID_H264 ? h & 0x1F : h >> 1 & 0x3F;
        if (codec == AV_CODEC_ID_H264 ? type >= 1 && type <= 5 : type <= 31) {
            bytes.erase(bytes.begin() + ptrdiff_t(starts[n]), bytes.begin() + ptrdiff_t(starts[n + 1]));
            break;
        }
    }
    return bytes;
}

struct Stream
{
    const char* name;
    AVCodecID codec;
    QString encoder, format;
    QStringList extra;
};

const Stream kStreams[] = {
    {"H.264", AV_CODEC_ID_H264, "libx264", "h264", {"-preset", "ultrafast"}},
    {"H.264, 4 slices", AV_CODEC_ID_H264, "libx264", "h264", {"-preset", "ultrafast", "-slices", "4"}},
    {"H.265, 4 slices", AV_CODEC_ID_HEVC, "libx265", "hevc", {"-x265-params", "slices=4:log-level=error"}},
    {"JPEG", AV_CODEC_ID_MJPEG, "mjpeg", "mjpeg", {}},
};

} // namespace

// Units 0 to 29, key pictures every 10th (every one for JPEG). Each row says which units arrive and how the
// depayloader marks them, which pictures come out, and at which units the camera is asked for a key picture.
TEST(AccessUnitDecoder, OnlyWholePicturesGoOutAfterAnyLossAndPicturesAlwaysReturn)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kUnits = 30;
    struct Row
    {
        const char* what;
        int from = 0;           // the first unit that arrives (a join)
        int lost = -1;          // a unit that never arrives: the next one comes with the gap marked
        int garbled = -1;       // a unit whose bytes are noise, not marked (the decoder alone can tell)
        int corrupt = -1;       // a unit the depayloader marks damaged
        bool headless = false;  // the first unit lacks its picture's first slice (joined inside it)
    };
    const Row rows[] = {
        {"whole stream"},
        {"joined between key pictures", 5},
        {"joined inside a key picture", 10, -1, -1, -1, true},
        {"a packet of a delta picture lost", 0, 13},
        {"a packet of a key picture lost", 0, 10},
        {"a unit marked damaged", 0, -1, -1, 14},
        {"a key picture of noise", 0, -1, 10},
    };
    for (const Stream& stream : kStreams) {
        SCOPED_TRACE(stream.name);
        const std::vector<Coded> units = codedStream(stream.encoder, stream.format, 320, 240, kUnits, 10, stream.extra);
        ASSERT_EQ(units.size(), size_t(kUnits));
        const bool everyKey = stream.codec == AV_CODEC_ID_MJPEG;
        const auto keyAt = [&](int i) { return units[size_t(i)].key; };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            if (row.headless && everyKey)
                continue; // a JPEG depayloader starts only at a picture's first packet
            int dummy = 0;
            cAccessUnitDecoder decoder(stream.codec, &dummy);
            ASSERT_TRUE(decoder.Usable());
            std::vector<int64_t> shown;
            std::vector<int> asked;
            bool gap = false;
            for (int i = row.from; i < kUnits; ++i) {
                if (i == row.lost) {
                    gap = true;
                    continue;
                }
                std::vector<uint8_t> bytes = units[size_t(i)].bytes;
                if (row.headless && i == row.from)
                    bytes = withoutFirstSlice(stream.codec, bytes);
                if (i == row.garbled)
                    for (size_t b = 0; b < bytes.size(); ++b)
                        bytes[b] = uint8_t(b * 131 + 7);
                cAccessUnitDecoder::Unit unit;
                unit.data = bytes.data();
                unit.size = bytes.size();
                unit.discont = i == row.from || gap;
                unit.delta = !keyAt(i);
                unit.corrupt = i == row.corrupt;
                unit.pts = i;
                gap = false;
                if (decoder.Decode(unit, [&](AVFrame* picture) { shown.push_back(picture->pts); }))
                    asked.push_back(i);
            }
            // Where pictures resume: the first whole key picture after the damage, which a damaged unit's own
            // picture never is.
            int damagedAt = row.lost >= 0 ? row.lost : row.garbled >= 0 ? row.garbled : row.corrupt;
            if (row.from > 0)
                damagedAt = row.headless ? row.from : row.from - 1;
            std::vector<int64_t> expected;
            int resume = 0;
            if (damagedAt >= 0) {
                resume = damagedAt + 1;
                // The unit after a lost one came with the gap: it may be cut short and is never shown.
                if (row.lost >= 0)
                    ++resume;
                while (resume < kUnits && !keyAt(resume))
                    ++resume;
            }
            for (int i = row.from; i < kUnits; ++i)
                if (i < damagedAt || i >= resume)
                    expected.push_back(i);
            if (row.garbled >= 0 && everyKey) // a JPEG of noise is refused by the decoder, or decoded as noise
                expected.erase(std::remove(expected.begin(), expected.end(), row.garbled), expected.end());
            if (row.garbled >= 0 && everyKey)
                shown.erase(std::remove(shown.begin(), shown.end(), row.garbled), shown.end());
            EXPECT_EQ(shown, expected);
            // Asked once for a loss, and once at a join between key pictures; a stream that starts with a key
            // picture, or whose damage the decoder cannot see, asks nothing.
            std::vector<int> askedAt;
            if (row.from > 0 && (!keyAt(row.from) || row.headless))
                askedAt.push_back(row.from);
            if (row.lost >= 0)
                askedAt.push_back(row.lost + 1);
            if (row.corrupt >= 0)
                askedAt.push_back(row.corrupt);
            if (row.garbled >= 0 && !asked.empty())
                askedAt.push_back(asked.front());
            EXPECT_EQ(asked, askedAt);
            EXPECT_FALSE(decoder.Broken());
        }
    }
}

// One slice thread for a picture a core decodes with time to spare, one more for each further 1920 x 1088
// picture's worth of pixels; taken with the key picture after the size is known, without losing a picture.
TEST(AccessUnitDecoder, SliceThreadsFollowThePictureSize)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    EXPECT_EQ(cAccessUnitDecoder::ThreadsFor(640, 480), 1);
    EXPECT_EQ(cAccessUnitDecoder::ThreadsFor(1920, 1088), 1);
    EXPECT_EQ(cAccessUnitDecoder::ThreadsFor(1920, 1200), std::min(2, QThread::idealThreadCount()));
    EXPECT_EQ(cAccessUnitDecoder::ThreadsFor(3840, 2160), std::min(4, QThread::idealThreadCount()));
    EXPECT_EQ(cAccessUnitDecoder::ThreadsFor(0, 0), 1);
    const std::vector<Coded> units = codedStream("libx264", "h264", 1920, 1200, 10, 5, {"-preset", "ultrafast"});
    ASSERT_EQ(units.size(), 10u);
    int dummy = 0;
    cAccessUnitDecoder decoder(AV_CODEC_ID_H264, &dummy);
    std::vector<int> threads;
    int pictures = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        cAccessUnitDecoder::Unit unit{units[i].bytes.data(), units[i].bytes.size(), i == 0, !units[i].key, false};
        decoder.Decode(unit, [&](AVFrame*) { ++pictures; });
        threads.push_back(decoder.Threads());
    }
    EXPECT_EQ(pictures, 10);
    const int wanted = std::min(2, QThread::idealThreadCount());
    EXPECT_EQ(threads, (std::vector<int>{1, 1, 1, 1, 1, wanted, wanted, wanted, wanted, wanted}));
}
