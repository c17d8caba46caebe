// The RTSP source's decoder takes whole access units as the depayloader hands them on: after a loss, a join
// between key pictures or a decoder's refusal nothing goes out until a random-access picture, judged from the
// unit's own NAL units, comes whole; the camera is asked for one once per loss, and pictures return, each the
// picture its source decodes to. Its slice threads follow the picture's size.
#include "drivers/rtsp/AccessUnitDecoder.h"
#include "drivers/rtsp/GStreamerTypes.h"
#include "drivers/rtsp/GstMovie.h"
#include "drivers/rtsp/UnitRefusals.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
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

struct Nal
{
    size_t start, end; // from its start code to the next one
    int type;
};

// The NAL units of an Annex B unit.
std::vector<Nal> nalsOf(AVCodecID codec, const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> starts; // each NAL unit's start code
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
            starts.push_back(i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
    starts.push_back(bytes.size());
    std::vector<Nal> nals;
    for (size_t n = 0; n + 1 < starts.size(); ++n) {
        size_t header = starts[n];
        while (bytes[header] != 1)
            ++header;
        const uint8_t h = bytes[header + 1];
        nals.push_back({starts[n], starts[n + 1], codec == AV_CODEC_ID_H264 ? h & 0x1F : h >> 1 & 0x3F});
    }
    return nals;
}

bool isSlice(AVCodecID codec, int type)
{
    return codec == AV_CODEC_ID_H264 ? type >= 1 && type <= 5 : type <= 31;
}

bool isSet(AVCodecID codec, int type)
{
    return codec == AV_CODEC_ID_H264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
}

// The unit without its first slice: what a stream joined inside the picture brings.
std::vector<uint8_t> withoutFirstSlice(AVCodecID codec, std::vector<uint8_t> bytes)
{
    for (const Nal& nal : nalsOf(codec, bytes))
        if (isSlice(codec, nal.type)) {
            bytes.erase(bytes.begin() + ptrdiff_t(nal.start), bytes.begin() + ptrdiff_t(nal.end));
            break;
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
        bool whole = false;     // the unit after the lost one came whole all the same (the packets lost were the
                                // lost unit's alone), and is marked so
    };
    const Row rows[] = {
        {"whole stream"},
        {"joined between key pictures", 5},
        {"joined inside a key picture", 10, -1, -1, -1, true},
        {"a packet of a delta picture lost", 0, 13},
        {"a packet of a key picture lost", 0, 10},
        {"a delta picture lost, the key picture after it whole", 0, 9, -1, -1, false, true},
        {"a delta picture lost, the delta picture after it whole", 0, 13, -1, -1, false, true},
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
            // A key picture that came whole after the gap starts decoding again at once, and asks nothing.
            const bool wholeKeyAfter = row.lost >= 0 && row.whole && keyAt(row.lost + 1);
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
                unit.whole = gap && row.whole;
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
                // The unit after a lost one came with the gap: it may be cut short and is never shown. A JPEG
                // stands alone: one that came whole after the gap is.
                if (row.lost >= 0 && !everyKey && !wholeKeyAfter)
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
            // picture, whose damage the decoder cannot see, or of JPEGs that lost only whole ones, asks nothing.
            std::vector<int> askedAt;
            if (row.from > 0 && (!keyAt(row.from) || row.headless))
                askedAt.push_back(row.from);
            if (row.lost >= 0 && !everyKey && !wholeKeyAfter)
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

// A source that takes over (its first unit marked so by the queue) starts the stream again: its first key
// picture is shown whatever jump in numbers came before it, and nothing of it before one, since the old source's
// pictures are no references for it, however well they would serve (here the new source goes on with the very
// stream the old one sent). A gap before its first unit or inside it is still a loss. Units of the old source
// are units 0 to 14 of a stream with key pictures every 10th; the new source's are of the same stream, or of
// another of another size.
TEST(AccessUnitDecoder, ANewSourceStartsTheStreamAgainAndALossInItIsStillALoss)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kUnits = 30, kOld = 15;
    struct Row
    {
        const char* what;
        int from;                 // the new source's first unit
        std::vector<int> shown;   // of the new source's units, those shown
        std::vector<int> asked;   // of the new source's units, those at which a key picture is asked for
        bool damaged = false;     // the new source's first unit is refused as damage
        bool lostBefore = false;  // packets before the new source's first unit were lost
        int lost = -1;            // a unit of the new source that never arrives
        bool other = false;       // the new source's stream is another, of another size
    };
    std::vector<int> keyOn, all;
    for (int i = 20; i < kUnits; ++i)
        keyOn.push_back(i);
    for (int i = 0; i < kUnits; ++i)
        all.push_back(i);
    const Row rows[] = {
        {"takes over with a key picture", 20, keyOn, {}},
        {"takes over between key pictures, where the old one stopped", kOld, keyOn, {kOld}},
        {"takes over with a key picture of another size", 0, all, {}, false, false, -1, true},
        {"a loss inside the new source", 20, {20, 21, 22}, {24}, false, false, 23},
        {"a loss before the new source's first unit", 10, keyOn, {10}, true, true},
    };
    for (const Stream& stream : kStreams) {
        if (stream.codec == AV_CODEC_ID_MJPEG)
            continue; // every JPEG stands alone: a source's start changes nothing for it
        SCOPED_TRACE(stream.name);
        const std::vector<Coded> units = codedStream(stream.encoder, stream.format, 320, 240, kUnits, 10, stream.extra);
        const std::vector<Coded> others = codedStream(stream.encoder, stream.format, 160, 120, kUnits, 10, stream.extra);
        ASSERT_EQ(units.size(), size_t(kUnits));
        ASSERT_EQ(others.size(), size_t(kUnits));
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            int dummy = 0;
            cAccessUnitDecoder decoder(stream.codec, &dummy);
            ASSERT_TRUE(decoder.Usable());
            std::vector<int64_t> shown;
            std::vector<int> asked;
            bool damagedAtStart = false;
            const auto feed = [&](const Coded& coded, int64_t pts, bool discont, bool starts) {
                cAccessUnitDecoder::Unit unit;
                unit.data = coded.bytes.data();
                unit.size = coded.bytes.size();
                unit.discont = discont;
                unit.sourceStart = starts;
                unit.pts = pts;
                return decoder.Decode(unit, [&](AVFrame* picture) { shown.push_back(picture->pts); });
            };
            for (int i = 0; i < kOld; ++i)
                EXPECT_FALSE(feed(units[size_t(i)], i, false, i == 0));
            // As the queue marks them: the jump in numbers at a source's start is no gap, a loss is.
            bool gap = row.lostBefore;
            for (int i = row.from; i < kUnits; ++i) {
                if (i == row.lost) {
                    gap = true;
                    continue;
                }
                // The new source's units are told apart from the old one's by their pts.
                if (feed((row.other ? others : units)[size_t(i)], 100 + i, gap, i == row.from))
                    asked.push_back(i);
                if (i == row.from)
                    damagedAtStart = decoder.Damaged();
                gap = false;
            }
            std::vector<int64_t> expected;
            for (int i = 0; i < kOld; ++i)
                expected.push_back(i);
            for (const int i : row.shown)
                expected.push_back(100 + i);
            EXPECT_EQ(shown, expected);
            EXPECT_EQ(asked, row.asked);
            EXPECT_EQ(damagedAtStart, row.damaged);
        }
    }
}

// Key pictures are asked for once as an outage starts, then at most once a second while it lasts, however many
// units after the gap would ask; an outage in which two of the stream's key-picture intervals (3 s while none is
// known) pass without a picture to start from, whole or cut, is one nothing in the stream ends soon, and says so
// until a picture starts decoding again. Units
// come ten a second by the decoder's clock; parameter sets come before every picture, so that every unit after
// a gap would ask.
TEST(AccessUnitDecoder, KeyPictureRequestsAreBoundedAndALongOutageIsTold)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kUnits = 60;
    const std::vector<Coded> coded = codedStream("libx264", "h264", 320, 240, kUnits, 10, {"-preset", "ultrafast"});
    ASSERT_EQ(coded.size(), size_t(kUnits));
    std::vector<uint8_t> sets;
    for (const Nal& nal : nalsOf(AV_CODEC_ID_H264, coded[0].bytes))
        if (isSet(AV_CODEC_ID_H264, nal.type))
            sets.insert(sets.end(), coded[0].bytes.begin() + ptrdiff_t(nal.start), coded[0].bytes.begin() + ptrdiff_t(nal.end));
    struct Row
    {
        const char* what;
        int lossFrom, lossTo; // units that come after a gap
        std::vector<int> asked;
        int hopelessFrom, hopelessTo; // units after which the outage is told hopeless (-1: never)
        bool keysLost = true;         // the key pictures among them never come
    };
    const Row rows[] = {
        {"one packet lost", 13, 13, {13}, -1, -1},
        {"a lossy link for 2.5 s", 13, 37, {13, 23, 33}, 34, 39},
        {"a lossy link before the key-picture interval is known", 5, 39, {5, 15, 25, 35}, 36, 39},
        {"a lossy link that cuts the key pictures short", 13, 37, {13, 23, 33}, -1, -1, false},
        {"two losses a group apart", 13, 13, {13, 33}, -1, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int dummy = 0;
        cAccessUnitDecoder decoder(AV_CODEC_ID_H264, &dummy);
        ASSERT_TRUE(decoder.Usable());
        int at = 0;
        const cAccessUnitDecoder::Clock::time_point base{std::chrono::hours(1)};
        decoder.clock = [&] { return base + std::chrono::milliseconds(100) * at; };
        std::vector<int> asked, hopeless;
        const bool twice = row.asked.size() == 2 && row.lossFrom == row.lossTo;
        for (at = 0; at < kUnits; ++at) {
            if (row.keysLost && coded[size_t(at)].key && at >= row.lossFrom && at <= row.lossTo)
                continue;
            std::vector<uint8_t> bytes = coded[size_t(at)].key ? coded[size_t(at)].bytes : sets;
            if (!coded[size_t(at)].key)
                bytes.insert(bytes.end(), coded[size_t(at)].bytes.begin(), coded[size_t(at)].bytes.end());
            cAccessUnitDecoder::Unit unit{bytes.data(), bytes.size(),
                                          at == 0 || (at >= row.lossFrom && at <= row.lossTo) || (twice && at == 33), false};
            if (decoder.Decode(unit, [](AVFrame*) {}))
                asked.push_back(at);
            if (decoder.Hopeless())
                hopeless.push_back(at);
        }
        EXPECT_EQ(asked, row.asked);
        std::vector<int> expected;
        for (int i = row.hopelessFrom; i >= 0 && i <= row.hopelessTo; ++i)
            expected.push_back(i);
        EXPECT_EQ(hopeless, expected);
    }
}

namespace {

// What FFmpeg's own syntax reader (its trace_headers filter) reads of each unit's headers: per unit, the first
// value of each named field in it; the parameter sets' fields carry on to later units.
std::vector<std::map<QString, int>> tracedHeaders(const QString& format, const std::vector<Coded>& units)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("stream"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    for (const Coded& unit : units)
        file.write(reinterpret_cast<const char*>(unit.bytes.data()), qint64(unit.bytes.size()));
    file.close();
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), {"-hide_banner", "-f", format, "-i", path, "-c", "copy", "-bsf:v",
                                            "trace_headers", "-f", "null", "-"});
    if (!ffmpeg.waitForFinished(60000))
        return {};
    static const QRegularExpression field(QStringLiteral("\\] \\d+\\s+(\\w+)(?:\\[\\d+\\])*\\s+[01]+ = (-?\\d+)$"));
    std::vector<std::map<QString, int>> traced;
    std::map<QString, int> sets;
    for (const QString& line : QString::fromUtf8(ffmpeg.readAllStandardError()).split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("] Packet: "))) {
            traced.push_back(sets);
            continue;
        }
        const QRegularExpressionMatch match = field.match(line);
        if (!match.hasMatch())
            continue;
        const QString name = match.captured(1);
        const int value = match.captured(2).toInt();
        if (name == QLatin1String("max_num_ref_frames") || name == QLatin1String("log2_max_pic_order_cnt_lsb_minus4")) {
            sets[name] = value;
            if (!traced.empty())
                traced.back()[name] = value;
        } else if (!traced.empty()) {
            traced.back().emplace(name, value);
        }
    }
    return traced;
}

} // namespace

// A slice header is read as FFmpeg's own syntax reader reads it, over the shapes encoders make: frame_num (as it
// wraps, and from 0 at each IDR), whether others refer to the picture, the reference frames the stream keeps;
// H.265's order count and reference set. Read before its sets came, or cut short, it tells nothing.
TEST(AccessUnitDecoder, SliceHeadersAreReadAsFFmpegsOwnReaderReadsThem)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Row
    {
        const char* name;
        AVCodecID codec;
        QStringList extra;
    };
    const Row rows[] = {
        {"P pictures, one reference", AV_CODEC_ID_H264, {"-preset", "ultrafast", "-x264-params", "ref=1"}},
        {"B-frames referred to, three references", AV_CODEC_ID_H264,
         {"-preset", "veryfast", "-bf", "3", "-x264-params", "ref=3:b-pyramid=normal"}},
        {"weighted prediction", AV_CODEC_ID_H264, {"-preset", "medium", "-x264-params", "weightp=2:ref=2"}},
        {"four slices", AV_CODEC_ID_H264, {"-preset", "ultrafast", "-slices", "4"}},
        {"interlaced", AV_CODEC_ID_H264, {"-preset", "veryfast", "-flags", "+ildct", "-x264-params", "interlaced=1"}},
        {"I pictures after one IDR, frame_num wrapping", AV_CODEC_ID_H264,
         {"-preset", "ultrafast", "-bsf:v", "filter_units=remove_types=6", "-x264-params", "open-gop=1:bframes=1:ref=3"}},
        {"intra refresh", AV_CODEC_ID_H264, {"-preset", "ultrafast", "-x264-params", "intra-refresh=1"}},
        {"H.265 B-frames", AV_CODEC_ID_HEVC, {"-bf", "2", "-x265-params", "log-level=error"}},
        {"H.265 four slices, P pictures", AV_CODEC_ID_HEVC, {"-x265-params", "slices=4:bframes=0:log-level=error"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool h264 = row.codec == AV_CODEC_ID_H264;
        const QString format = h264 ? QStringLiteral("h264") : QStringLiteral("hevc");
        const std::vector<Coded> units = codedStream(h264 ? "libx264" : "libx265", format, 320, 240, 60, 10, row.extra);
        ASSERT_EQ(units.size(), 60u);
        const std::vector<std::map<QString, int>> traced = tracedHeaders(format, units);
        ASSERT_EQ(traced.size(), units.size());
        RandomAccess::Stream stream(h264 ? RandomAccess::Codec::H264 : RandomAccess::Codec::H265);
        bool wrapped = false;
        int lastFrameNum = -1;
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE(i);
            const std::vector<uint8_t>& bytes = units[i].bytes;
            const std::map<QString, int>& theirs = traced[i];
            // Cut after its first slice's NAL unit header, it tells nothing of it; and the stream reads on as before.
            size_t firstSlice = bytes.size();
            for (const Nal& nal : nalsOf(row.codec, bytes))
                if (isSlice(row.codec, nal.type)) {
                    firstSlice = nal.start;
                    break;
                }
            const RandomAccess::Unit headless = RandomAccess::Read(stream, bytes.data(), std::min(bytes.size(), firstSlice + 5), true);
            EXPECT_FALSE(headless.header);
            const RandomAccess::Unit cut = RandomAccess::Read(stream, bytes.data(), std::min(bytes.size(), firstSlice + 7), true);
            const RandomAccess::Unit ours = RandomAccess::Read(stream, bytes.data(), bytes.size(), true);
            ASSERT_TRUE(ours.header);
            // A header that ends within what came reads the same; one cut short tells nothing.
            if (cut.header)
                EXPECT_TRUE(cut.frameNum == ours.frameNum && cut.poc == ours.poc && cut.refCount == ours.refCount);
            if (h264) {
                ASSERT_TRUE(theirs.count("frame_num") && theirs.count("nal_ref_idc") && theirs.count("max_num_ref_frames"));
                EXPECT_EQ(ours.frameNum, theirs.at("frame_num"));
                EXPECT_EQ(ours.maxRefFrames, theirs.at("max_num_ref_frames"));
                // The first NAL unit's nal_ref_idc is the sets' (or an SEI's): the slice's is read here.
                for (const Nal& nal : nalsOf(row.codec, bytes))
                    if (isSlice(row.codec, nal.type)) {
                        size_t header = nal.start;
                        while (bytes[header] != 1)
                            ++header;
                        EXPECT_EQ(ours.reference, (bytes[header + 1] & 0x60) != 0);
                        break;
                    }
                wrapped = wrapped || ours.frameNum < lastFrameNum;
                lastFrameNum = ours.frameNum;
            } else {
                const int maxLsb = 1 << (theirs.count("log2_max_pic_order_cnt_lsb_minus4") ? theirs.at("log2_max_pic_order_cnt_lsb_minus4") + 4 : 4);
                EXPECT_EQ(ours.maxPocLsb, maxLsb);
                EXPECT_EQ(((ours.poc % maxLsb) + maxLsb) % maxLsb, theirs.count("slice_pic_order_cnt_lsb") ? theirs.at("slice_pic_order_cnt_lsb") : 0);
                const int entries = (theirs.count("num_negative_pics") ? theirs.at("num_negative_pics") : 0)
                                    + (theirs.count("num_positive_pics") ? theirs.at("num_positive_pics") : 0);
                EXPECT_EQ(ours.refCount, ours.idr ? 0 : entries);
            }
        }
        if (QByteArray(row.name).contains("wrapping"))
            EXPECT_TRUE(wrapped) << "frame_num never wrapped";
    }
    // A stream read before its sets came tells nothing of its slices.
    const std::vector<Coded> units = codedStream("libx264", "h264", 320, 240, 2, 10, {"-preset", "ultrafast"});
    ASSERT_EQ(units.size(), 2u);
    RandomAccess::Stream fresh(RandomAccess::Codec::H264);
    EXPECT_FALSE(RandomAccess::Read(fresh, units[1].bytes.data(), units[1].bytes.size(), true).header);
}

namespace {

// Writes the bits of a NAL unit's payload, with its emulation prevention bytes.
class BitWriter
{
public:
    void Bits(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bits_.push_back((value >> i) & 1);
    }
    void Golomb(uint32_t value)
    {
        const uint64_t code = uint64_t(value) + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        Bits(0, length);
        for (int i = length; i >= 0; --i)
            bits_.push_back((code >> i) & 1);
    }
    // The NAL unit with its start code and header bytes, the payload closed by its stop bit.
    std::vector<uint8_t> Unit(std::initializer_list<uint8_t> header)
    {
        std::vector<int> bits = bits_;
        bits.push_back(1);
        while (bits.size() % 8)
            bits.push_back(0);
        std::vector<uint8_t> out{0, 0, 0, 1};
        out.insert(out.end(), header);
        int zeros = 0;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t b = 0; b < 8; ++b)
                byte = uint8_t(byte << 1 | bits[i + b]);
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<int> bits_;
};

} // namespace

// H.265 reference sets as slices name them: by index from the SPS's sets (one of them predicted from the other),
// or in the slice itself, predicted from the SPS's last set. No encoder here writes sets into its SPS: the
// units are written bit by bit.
TEST(AccessUnitDecoder, ReferenceSetsOfH265AreReadInlineAndFromTheSPS)
{
    BitWriter sps;
    sps.Bits(0, 4); // sps_video_parameter_set_id
    sps.Bits(0, 3); // one sub-layer
    sps.Bits(1, 1);
    sps.Bits(0x01600000, 32); // general profile (Main), compatibility
    sps.Bits(0x90000000, 32); // constraint flags
    sps.Bits(0x0000005D, 32); // level 3.1
    sps.Golomb(0);            // sps_seq_parameter_set_id
    sps.Golomb(1);            // 4:2:0
    sps.Golomb(64);
    sps.Golomb(64);
    sps.Bits(0, 1); // no conformance window
    sps.Golomb(0);
    sps.Golomb(0);
    sps.Golomb(4); // 8 bits of picture order count
    sps.Bits(1, 1);
    sps.Golomb(4);
    sps.Golomb(0);
    sps.Golomb(0);
    sps.Golomb(0); // coding blocks of 8 to 16
    sps.Golomb(1);
    sps.Golomb(0);
    sps.Golomb(2);
    sps.Golomb(0);
    sps.Golomb(0);
    sps.Bits(0, 4); // no scaling lists, AMP, SAO, PCM
    sps.Golomb(2);  // two sets: {-1, -2}, and from it (delta -1) {-1, -2, -3}
    sps.Golomb(2);
    sps.Golomb(0);
    sps.Golomb(0);
    sps.Bits(1, 1);
    sps.Golomb(0);
    sps.Bits(1, 1);
    sps.Bits(1, 1); // inter_ref_pic_set_prediction_flag
    sps.Bits(1, 1); // negative
    sps.Golomb(0);
    sps.Bits(0b111, 3);
    sps.Bits(0, 1); // no long-term references
    BitWriter pps;
    pps.Golomb(0);
    pps.Golomb(0);
    pps.Bits(0, 5);
    const auto slice = [](int lsb, int index) {
        BitWriter bits;
        bits.Bits(1, 1); // first_slice_segment_in_pic_flag
        bits.Golomb(0);
        bits.Golomb(1); // P
        bits.Bits(uint32_t(lsb), 8);
        if (index >= 0) {
            bits.Bits(1, 1);
            bits.Bits(uint32_t(index), 1);
        } else {
            // Its own, predicted from the SPS's last set with a delta of +2: {-1, +1, +2}.
            bits.Bits(0, 1);
            bits.Bits(1, 1);
            bits.Golomb(0);
            bits.Bits(0, 1);
            bits.Golomb(1);
            bits.Bits(0b1111, 4);
        }
        bits.Bits(0, 8); // what follows in a real slice
        return bits.Unit({0x02, 0x01});
    };
    struct Row
    {
        const char* what;
        int lsb, index;
        std::vector<int> refs;
    };
    const Row rows[] = {
        {"the SPS's first set", 10, 0, {8, 9}},
        {"the SPS's set predicted from the first", 12, 1, {9, 10, 11}},
        {"the slice's own set, predicted", 20, -1, {19, 21, 22}},
    };
    RandomAccess::Stream stream(RandomAccess::Codec::H265);
    std::vector<uint8_t> sets = sps.Unit({0x42, 0x01});
    const std::vector<uint8_t> ppsUnit = pps.Unit({0x44, 0x01});
    sets.insert(sets.end(), ppsUnit.begin(), ppsUnit.end());
    RandomAccess::Read(stream, sets.data(), sets.size(), true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<uint8_t> unit = slice(row.lsb, row.index);
        const RandomAccess::Unit read = RandomAccess::Read(stream, unit.data(), unit.size(), true);
        ASSERT_TRUE(read.header);
        EXPECT_EQ(read.poc, row.lsb);
        std::vector<int> refs;
        for (int i = 0; i < read.refCount; ++i) {
            EXPECT_TRUE(read.refs[i].used);
            refs.push_back(read.refs[i].poc);
        }
        std::sort(refs.begin(), refs.end());
        EXPECT_EQ(refs, row.refs);
    }
}

// What H.264's rule on frame_num needs of a stream that no encoder here makes: a stream that skips frame_num
// values on purpose, a picture that counts frame_num from 0 again (MMCO 5), one that keeps a long-term
// reference (MMCO 6), reordered lists. The units are written bit by bit.
TEST(AccessUnitDecoder, H264MarkingsTheFrameNumRuleNeedsAreRead)
{
    struct Row
    {
        const char* what;
        bool gaps;
        std::vector<uint32_t> operations; // memory_management_control_operation, each with its one argument
        bool reorders;
        bool resets, longTerm;
    };
    const Row rows[] = {
        {"no gaps, sliding window", false, {}, false, false, false},
        {"gaps allowed", true, {}, false, false, false},
        {"frame_num from 0 again", false, {5}, false, true, false},
        {"a long-term reference kept", false, {6, 0}, false, false, true},
        {"a short-term reference let go, lists reordered", false, {1, 0}, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BitWriter sps;
        sps.Bits(66, 8); // baseline
        sps.Bits(0xC0, 8);
        sps.Bits(30, 8);
        sps.Golomb(0);
        sps.Golomb(0); // frame_num of 4 bits
        sps.Golomb(2); // order counts from frame_num
        sps.Golomb(2); // two reference frames
        sps.Bits(row.gaps, 1);
        sps.Golomb(19);
        sps.Golomb(14);
        sps.Bits(1, 1); // frames only
        BitWriter pps;
        pps.Golomb(0);
        pps.Golomb(0);
        pps.Bits(0, 2);
        pps.Golomb(0); // one slice group
        pps.Golomb(0); // one reference in list 0
        pps.Golomb(0);
        pps.Bits(0, 3);
        pps.Golomb(0);
        pps.Golomb(0);
        pps.Golomb(0);
        pps.Bits(0b100, 3);
        BitWriter slice;
        slice.Golomb(0);
        slice.Golomb(5); // P
        slice.Golomb(0);
        slice.Bits(9, 4); // frame_num
        slice.Bits(0, 1); // no override of the list's length
        slice.Bits(row.reorders, 1);
        if (row.reorders) {
            slice.Golomb(0); // abs_diff_pic_num_minus1, subtracted
            slice.Golomb(0);
            slice.Golomb(3);
        }
        slice.Bits(!row.operations.empty(), 1);
        if (!row.operations.empty()) {
            for (const uint32_t value : row.operations)
                slice.Golomb(value);
            slice.Golomb(0);
        }
        slice.Bits(0, 8); // what follows in a real slice
        std::vector<uint8_t> unit = sps.Unit({0x67});
        for (const std::vector<uint8_t>& more : {pps.Unit({0x68}), slice.Unit({0x41})})
            unit.insert(unit.end(), more.begin(), more.end());
        RandomAccess::Stream stream(RandomAccess::Codec::H264);
        const RandomAccess::Unit read = RandomAccess::Read(stream, unit.data(), unit.size(), true);
        ASSERT_TRUE(read.header);
        EXPECT_EQ(read.frameNum, 9);
        EXPECT_EQ(read.maxFrameNum, 16);
        EXPECT_EQ(read.maxRefFrames, 2);
        EXPECT_EQ(read.gapsAllowed, row.gaps);
        EXPECT_TRUE(read.reference);
        EXPECT_EQ(read.activeRefs, 1);
        EXPECT_EQ(read.reordersLists, row.reorders);
        EXPECT_EQ(read.resetsFrameNum, row.resets);
        EXPECT_EQ(read.longTerm, row.longTerm);
        // Cut anywhere inside the slice's header, it tells nothing.
        const size_t sliceAt = unit.size() - slice.Unit({0x41}).size();
        for (size_t size = sliceAt + 5; size < unit.size() - 2; ++size) {
            RandomAccess::Stream again(RandomAccess::Codec::H264);
            RandomAccess::Read(again, unit.data(), sliceAt, true);
            const RandomAccess::Unit cut = RandomAccess::Read(again, unit.data() + sliceAt, size - sliceAt, true);
            EXPECT_TRUE(!cut.header || (cut.frameNum == 9 && cut.resetsFrameNum == row.resets)) << size;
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
        cAccessUnitDecoder::Unit unit{units[i].bytes.data(), units[i].bytes.size(), i == 0, false};
        decoder.Decode(unit, [&](AVFrame*) { ++pictures; });
        threads.push_back(decoder.Threads());
    }
    EXPECT_EQ(pictures, 10);
    const int wanted = std::min(2, QThread::idealThreadCount());
    EXPECT_EQ(threads, (std::vector<int>{1, 1, 1, 1, 1, wanted, wanted, wanted, wanted, wanted}));
}

namespace {

constexpr GstClockTime kUnitPeriod = GST_SECOND / 10;

// Runs the launch line's pipeline ("in" an appsrc, "out" an appsink) over the buffers and gives what comes out.
std::vector<GStreamer::SamplePtr> runPipeline(const char* launch, const char* caps, std::vector<GstBuffer*> buffers)
{
    GError* error = nullptr;
    GStreamer::ElementPtr pipeline(gst_parse_launch(launch, &error));
    GStreamer::ErrorPtr failed(error);
    if (!pipeline || failed) {
        ADD_FAILURE() << launch << ": " << (failed ? failed->message : "");
        for (GstBuffer* buffer : buffers)
            gst_buffer_unref(buffer);
        return {};
    }
    GStreamer::ElementPtr in(gst_bin_get_by_name(GST_BIN(pipeline.get()), "in"));
    GStreamer::ElementPtr out(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
    const GStreamer::CapsPtr inCaps(gst_caps_from_string(caps));
    g_object_set(in.get(), "caps", inCaps.get(), "format", GST_FORMAT_TIME, nullptr);
    g_object_set(out.get(), "sync", FALSE, nullptr);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    for (GstBuffer* buffer : buffers)
        gst_app_src_push_buffer(GST_APP_SRC(in.get()), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(in.get()));
    std::vector<GStreamer::SamplePtr> samples;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out.get()), 10 * GST_SECOND))
        samples.emplace_back(sample);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return samples;
}

GstBuffer* bufferOf(const std::vector<uint8_t>& bytes, GstClockTime pts)
{
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buffer) = pts;
    return buffer;
}

std::vector<uint8_t> bytesOf(GstBuffer* buffer)
{
    const GStreamer::MappedBuffer mapped(buffer);
    return std::vector<uint8_t>(mapped.Data(), mapped.Data() + mapped.Size());
}

// A depayloaded unit as the RTSP source reads it: a gap before, damaged; nothing else of the flags.
cAccessUnitDecoder::Unit unitOf(GstBuffer* buffer, const std::vector<uint8_t>& bytes)
{
    cAccessUnitDecoder::Unit unit;
    unit.data = bytes.data();
    unit.size = bytes.size();
    unit.discont = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    unit.corrupt = GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED);
    unit.pts = int64_t(GST_BUFFER_PTS(buffer) / kUnitPeriod);
    return unit;
}

// One picture's planes, as decoded.
std::vector<uint8_t> planesOf(const AVFrame* picture)
{
    std::vector<uint8_t> planes;
    for (int plane = 0; plane < 3 && picture->data[plane]; ++plane) {
        const int shift = plane ? 1 : 0;
        const int rows = (picture->height + shift) >> shift, width = (picture->width + shift) >> shift;
        for (int y = 0; y < rows; ++y)
            planes.insert(planes.end(), picture->data[plane] + y * picture->linesize[plane],
                          picture->data[plane] + y * picture->linesize[plane] + width);
    }
    return planes;
}

// The pictures the whole stream decodes to, by unit (decoding order), with nothing lost.
std::map<int64_t, std::vector<uint8_t>> sourcePictures(AVCodecID codec, const std::vector<Coded>& units)
{
    std::map<int64_t, std::vector<uint8_t>> pictures;
    FFmpeg::CodecContextPtr context(avcodec_alloc_context3(avcodec_find_decoder(codec)));
    if (!context || avcodec_open2(context.get(), avcodec_find_decoder(codec), nullptr) < 0)
        return pictures;
    FFmpeg::FramePtr frame(av_frame_alloc());
    const auto receive = [&] {
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            pictures[frame->pts] = planesOf(frame.get());
            av_frame_unref(frame.get());
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        FFmpeg::PacketPtr packet(av_packet_alloc());
        av_new_packet(packet.get(), int(units[i].bytes.size()));
        std::memcpy(packet->data, units[i].bytes.data(), units[i].bytes.size());
        packet->pts = int64_t(i);
        avcodec_send_packet(context.get(), packet.get());
        receive();
    }
    avcodec_send_packet(context.get(), nullptr);
    receive();
    return pictures;
}

gchar* base64Of(const std::vector<uint8_t>& bytes, const Nal& nal)
{
    size_t at = nal.start;
    while (bytes[at] != 1)
        ++at;
    ++at;
    size_t end = nal.end;
    while (end > at && bytes[end - 1] == 0)
        --end;
    return g_base64_encode(bytes.data() + at, end - at);
}

} // namespace

// Units as a camera sends them and GStreamer's own payloader and depayloader carry them: parameter sets only in
// the SDP (the depayloader puts them before the session's first unit), before every picture, or before each key
// picture alone; a stream whole, joined between key pictures, with one packet lost, or with one picture left out
// whole by a relay that numbers its own packets on (no gap the depayloader could see). No picture goes out from
// the join or the loss until a picture that starts decoding, read from the units themselves (an IDR, a recovery
// point once its count has passed, an IRAP without its RASL pictures, an I picture of a stream that sends no
// other); after an I picture of a stream that keeps several reference frames, none until as many were decoded
// since. Each one that goes out is the very picture its source decodes to; the camera is asked for a key
// picture at the join, the loss and a left-out reference picture, once.
TEST(AccessUnitDecoder, UnitsThroughGStreamersDepayloadersShowOnlyWholePictures)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    cGstMovie::InitGStreamer();
    constexpr int kUnits = 40;
    struct Source
    {
        const char* name;
        AVCodecID codec;
        QString encoder, format;
        QStringList extra;
        int recovery; // the pictures a recovery point's count lets pass
        int settle = 1; // after a start at an I picture that is no IDR: the references to decode before all are whole
    };
    // Streams that send one IDR, then begin their groups with I pictures alone (x264's open groups, which it
    // makes only with B-frames, without their recovery points).
    const QStringList plainI{"-preset", "ultrafast", "-bsf:v", "filter_units=remove_types=6", "-x264-params"};
    const Source sources[] = {
        {"H.264", AV_CODEC_ID_H264, "libx264", "h264", {"-preset", "ultrafast", "-g", "10", "-bf", "0"}, 0},
        {"H.264 intra refresh", AV_CODEC_ID_H264, "libx264", "h264",
         {"-preset", "ultrafast", "-bf", "0", "-x264-params", "intra-refresh=1:keyint=10"}, 9},
        {"H.264 IDR then I pictures, 1 reference", AV_CODEC_ID_H264, "libx264", "h264", plainI + QStringList{"open-gop=1:keyint=10:ref=1:bframes=1:b-pyramid=none"}, 0, 3},
        {"H.264 IDR then I pictures, 3 references", AV_CODEC_ID_H264, "libx264", "h264", plainI + QStringList{"open-gop=1:keyint=10:ref=3:bframes=2:b-pyramid=none"}, 0, 7},
        {"H.264 B-frames, 3 references", AV_CODEC_ID_H264, "libx264", "h264",
         {"-preset", "veryfast", "-g", "10", "-bf", "2", "-x264-params", "ref=3:b-pyramid=normal"}, 0},
        {"H.265 B-frames", AV_CODEC_ID_HEVC, "libx265", "hevc", {"-g", "10", "-bf", "2", "-x265-params", "log-level=error"}, 0},
    };
    enum class Sets { InSDP, EveryPicture, KeyPictures };
    enum class Event { None, Join, Loss, LeftOutReference, LeftOutOther };
    constexpr int kJoin = 5, kLost = 12;
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const bool h264 = source.codec == AV_CODEC_ID_H264;
        std::vector<Coded> units = codedStream(source.encoder, source.format, 320, 240, kUnits, 10, source.extra);
        ASSERT_EQ(units.size(), size_t(kUnits));
        const std::map<int64_t, std::vector<uint8_t>> reference = sourcePictures(source.codec, units);
        // The stream's sets, from its first unit.
        std::vector<Nal> firstSets;
        for (const Nal& nal : nalsOf(source.codec, units[0].bytes))
            if (isSet(source.codec, nal.type))
                firstSets.push_back(nal);
        ASSERT_GE(firstSets.size(), h264 ? 2u : 3u);
        std::vector<uint8_t> sets;
        for (const Nal& nal : firstSets)
            sets.insert(sets.end(), units[0].bytes.begin() + ptrdiff_t(nal.start), units[0].bytes.begin() + ptrdiff_t(nal.end));
        QByteArray sdpCaps = h264 ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"
                                  : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265,payload=96";
        if (h264) {
            GStreamer::StringPtr sps(base64Of(units[0].bytes, firstSets[0])), pps(base64Of(units[0].bytes, firstSets[1]));
            sdpCaps += QByteArray(",sprop-parameter-sets=(string)\"") + sps.get() + "," + pps.get() + "\"";
        } else {
            const char* names[] = {"sprop-vps", "sprop-sps", "sprop-pps"};
            for (int i = 0; i < 3; ++i) {
                GStreamer::StringPtr set(base64Of(units[0].bytes, firstSets[size_t(i)]));
                sdpCaps += QByteArray(",") + names[i] + "=(string)\"" + set.get() + "\"";
            }
        }
        // Where pictures may be shown again after a picture lost from `from` on: the next random-access unit
        // (ffmpeg's own parser marks it key, or finds it of I slices), past its recovery count; the RASL
        // pictures it leads never are. Which pictures others refer to, by their NAL unit headers.
        std::set<int> rasl, intra, referenced;
        AVCodecParserContext* parser = av_parser_init(source.codec);
        FFmpeg::CodecContextPtr parsed(avcodec_alloc_context3(avcodec_find_decoder(source.codec)));
        ASSERT_TRUE(parser && parsed);
        parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        for (int i = 0; i < kUnits; ++i) {
            const std::vector<uint8_t>& bytes = units[size_t(i)].bytes;
            uint8_t* out = nullptr;
            int outSize = 0;
            av_parser_parse2(parser, parsed.get(), &out, &outSize, bytes.data(), int(bytes.size()), AV_NOPTS_VALUE,
                             AV_NOPTS_VALUE, 0);
            if (parser->pict_type == AV_PICTURE_TYPE_I)
                intra.insert(i);
            for (const Nal& nal : nalsOf(source.codec, bytes)) {
                if (!h264 && (nal.type == 8 || nal.type == 9))
                    rasl.insert(i);
                if (!isSlice(source.codec, nal.type))
                    continue;
                size_t header = nal.start;
                while (bytes[header] != 1)
                    ++header;
                if (h264 ? (bytes[header + 1] & 0x60) != 0 : !(nal.type <= 14 && nal.type % 2 == 0))
                    referenced.insert(i);
                break;
            }
        }
        av_parser_close(parser);
        const auto startAt = [&](int from) {
            int key = from;
            while (key < kUnits && !units[size_t(key)].key && !intra.count(key))
                ++key;
            return key;
        };
        const auto resumeAfter = [&](int from) { return startAt(from) + source.recovery; };
        // The pictures after a start at an I picture that is no key picture may wait for references.
        const auto settling = [&](int start, int i) {
            return start >= 0 && start < kUnits && !units[size_t(start)].key && i > start && i < start + source.settle;
        };

        for (const Sets mode : {Sets::InSDP, Sets::EveryPicture, Sets::KeyPictures}) {
            SCOPED_TRACE(mode == Sets::InSDP ? "sets in the SDP" : mode == Sets::EveryPicture ? "sets before every picture"
                                                                                               : "sets before key pictures");
            // The camera's units as payloaded, without the unit left out (-1: none).
            const auto payloaded = [&](int leftOut) {
                std::vector<GstBuffer*> sent;
                for (int i = 0; i < kUnits; ++i) {
                    if (i == leftOut)
                        continue;
                    std::vector<uint8_t> bytes;
                    const std::vector<Nal> nals = nalsOf(source.codec, units[size_t(i)].bytes);
                    const bool hasSets = std::any_of(nals.begin(), nals.end(), [&](const Nal& n) { return isSet(source.codec, n.type); });
                    if (mode == Sets::EveryPicture && !hasSets)
                        bytes = sets;
                    for (const Nal& nal : nals)
                        if (mode != Sets::InSDP || !isSet(source.codec, nal.type))
                            bytes.insert(bytes.end(), units[size_t(i)].bytes.begin() + ptrdiff_t(nal.start),
                                         units[size_t(i)].bytes.begin() + ptrdiff_t(nal.end));
                    sent.push_back(bufferOf(bytes, GstClockTime(i) * kUnitPeriod));
                }
                const char* payloader = h264 ? "appsrc name=in ! rtph264pay mtu=600 config-interval=0 aggregate-mode=none ! appsink name=out"
                                             : "appsrc name=in ! rtph265pay mtu=128 config-interval=0 aggregate-mode=none ! appsink name=out";
                return runPipeline(payloader,
                                   h264 ? "video/x-h264,stream-format=byte-stream,alignment=au" : "video/x-h265,stream-format=byte-stream,alignment=au",
                                   sent);
            };
            const std::vector<GStreamer::SamplePtr> whole = payloaded(-1);
            ASSERT_GT(whole.size(), size_t(kUnits));
            for (const Event event : {Event::None, Event::Join, Event::Loss, Event::LeftOutReference, Event::LeftOutOther}) {
                SCOPED_TRACE(event == Event::None ? "whole" : event == Event::Join ? "joined" : event == Event::Loss ? "a packet lost"
                             : event == Event::LeftOutReference ? "a reference picture left out" : "a picture no other refers to left out");
                // The picture left out: the first from kLost on of its kind that is no key picture.
                const bool leftOut = event == Event::LeftOutReference || event == Event::LeftOutOther;
                int left = -1;
                if (leftOut) {
                    left = kLost;
                    while (left < kUnits - 10
                           && (units[size_t(left)].key || intra.count(left) || referenced.count(left) != (event == Event::LeftOutReference)))
                        ++left;
                    if (left >= kUnits - 10)
                        continue; // the stream has none of the kind
                }
                const std::vector<GStreamer::SamplePtr> packets = leftOut ? payloaded(left) : std::vector<GStreamer::SamplePtr>();
                const std::vector<GStreamer::SamplePtr>& from = leftOut ? packets : whole;
                // The packets that reach the camera: from the join's first one, without the lost one (the
                // middle packet of its unit).
                std::map<int, std::vector<size_t>> ofUnit;
                for (size_t p = 0; p < from.size(); ++p)
                    ofUnit[int(GST_BUFFER_PTS(gst_sample_get_buffer(from[p].get())) / kUnitPeriod)].push_back(p);
                // The lost packet: of the first unit from kLost on that takes several and is no key picture.
                int lostUnit = kLost;
                while (lostUnit < kUnits && (ofUnit[lostUnit].size() < 2 || units[size_t(lostUnit)].key || intra.count(lostUnit)))
                    ++lostUnit;
                ASSERT_LT(lostUnit, kUnits - 10);
                const size_t skipped = ofUnit[lostUnit][ofUnit[lostUnit].size() / 2];
                std::vector<GstBuffer*> received;
                for (size_t p = event == Event::Join ? ofUnit[kJoin].front() : 0; p < from.size(); ++p)
                    if (event != Event::Loss || p != skipped)
                        received.push_back(gst_buffer_copy_deep(gst_sample_get_buffer(from[p].get())));
                const QByteArray caps = mode == Sets::InSDP ? sdpCaps : sdpCaps.left(sdpCaps.indexOf(",payload=96") + 11);
                const std::vector<GStreamer::SamplePtr> depayloaded = runPipeline(
                    h264 ? "appsrc name=in ! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out"
                         : "appsrc name=in ! rtph265depay ! video/x-h265,stream-format=byte-stream,alignment=au ! appsink name=out",
                    caps.constData(), received);
                ASSERT_FALSE(depayloaded.empty());

                int dummy = 0;
                cAccessUnitDecoder decoder(source.codec, &dummy);
                ASSERT_TRUE(decoder.Usable());
                // What FFmpeg's decoder as its own program sets it up makes of the same units: the pictures
                // equal to their source.
                FFmpeg::CodecContextPtr plain(avcodec_alloc_context3(avcodec_find_decoder(source.codec)));
                ASSERT_TRUE(plain && avcodec_open2(plain.get(), avcodec_find_decoder(source.codec), nullptr) >= 0);
                FFmpeg::FramePtr plainFrame(av_frame_alloc());
                int ffmpegClean = 0, ffmpegOut = 0;
                const auto plainReceive = [&] {
                    while (avcodec_receive_frame(plain.get(), plainFrame.get()) == 0) {
                        ++ffmpegOut;
                        const auto source = reference.find(plainFrame->pts);
                        ffmpegClean += source != reference.end() && source->second == planesOf(plainFrame.get());
                        av_frame_unref(plainFrame.get());
                    }
                };
                std::vector<int64_t> shown, asked;
                int differing = 0;
                for (const GStreamer::SamplePtr& sample : depayloaded) {
                    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
                    const std::vector<uint8_t> bytes = bytesOf(buffer);
                    const cAccessUnitDecoder::Unit unit = unitOf(buffer, bytes);
                    if (decoder.Decode(unit, [&](AVFrame* picture) {
                            shown.push_back(picture->pts);
                            const auto source = reference.find(picture->pts);
                            if (source == reference.end() || source->second != planesOf(picture))
                                ++differing;
                        }))
                        asked.push_back(unit.pts);
                    FFmpeg::PacketPtr packet(av_packet_alloc());
                    av_new_packet(packet.get(), int(bytes.size()));
                    std::memcpy(packet->data, bytes.data(), bytes.size());
                    packet->pts = unit.pts;
                    avcodec_send_packet(plain.get(), packet.get());
                    plainReceive();
                }
                avcodec_send_packet(plain.get(), nullptr);
                plainReceive();
                // Each picture shown is its source's, whole; none from the join or the loss until decoding may
                // start again, and every later one but the last few the decoder still holds for their order.
                EXPECT_EQ(differing, 0) << "pictures unlike their source";
                const int damagedFrom = event == Event::Join ? 0 : event == Event::Loss ? lostUnit : kUnits;
                const int resume = event == Event::Join ? resumeAfter(kJoin)
                                   : event == Event::Loss ? resumeAfter(lostUnit + 1)
                                   : event == Event::LeftOutReference ? resumeAfter(left + 1) : 0;
                const int resumeKey = resume - source.recovery;
                const auto leading = [&](int64_t i) {
                    return event != Event::None && rasl.count(int(i)) && i > resumeKey && !std::any_of(
                        units.begin() + resumeKey + 1, units.begin() + i, [](const Coded& u) { return u.key; });
                };
                std::string told;
                for (const int64_t i : shown)
                    told += " " + std::to_string(i);
                std::printf("%s, %s: %zu pictures shown, %d unlike their source; FFmpeg's decoder %d whole of %d\n", source.name,
                            event == Event::None ? "whole" : event == Event::Join ? "joined" : event == Event::Loss ? "a packet lost"
                            : event == Event::LeftOutReference ? "a reference left out" : "another picture left out",
                            shown.size(), differing, ffmpegClean, ffmpegOut);
                for (const int64_t i : shown) {
                    EXPECT_FALSE(i >= damagedFrom && i < resume) << "picture " << i << " shown before decoding restarted at " << resume << ":" << told;
                    EXPECT_FALSE(leading(i)) << "leading picture " << i << " shown:" << told;
                    EXPECT_NE(i, left) << "the picture left out shown";
                }
                for (int i = std::max(resume, event == Event::Join ? kJoin : 0); i < kUnits - 3; ++i) {
                    const bool expected = !leading(i) && i != left && !settling(resumeKey, i);
                    EXPECT_TRUE(!expected || std::find(shown.begin(), shown.end(), i) != shown.end())
                        << "picture " << i << " not shown:" << told;
                }
                if (event == Event::None || event == Event::LeftOutOther) {
                    EXPECT_TRUE(asked.empty());
                } else {
                    // At the join's first unit; at the loss's, or the next one's where the depayloader dropped it;
                    // at the first picture after the one left out that refers to it.
                    EXPECT_EQ(asked.size(), 1u);
                    if (asked.empty())
                        ADD_FAILURE() << "no key picture asked for";
                    else if (event == Event::Join)
                        EXPECT_EQ(asked[0], kJoin);
                    else if (event == Event::Loss)
                        EXPECT_TRUE(asked[0] == lostUnit || asked[0] == lostUnit + 1) << asked[0];
                    else
                        EXPECT_TRUE(asked[0] > left && asked[0] <= resume) << asked[0];
                }
                EXPECT_FALSE(decoder.Broken());
            }
        }
    }
}

namespace {

// A JPEG's entropy-coded data, up to its end marker: what a depayloader carries whole when the picture came whole
// (it writes the headers anew).
std::vector<uint8_t> scanOf(const std::vector<uint8_t>& jpeg)
{
    for (size_t i = 2; i + 3 < jpeg.size();) {
        if (jpeg[i] != 0xFF)
            return {};
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (jpeg[i + 1] == 0xDA)
            return std::vector<uint8_t>(jpeg.begin() + ptrdiff_t(std::min(jpeg.size(), i + 2 + length)), jpeg.end());
        i += 2 + length;
    }
    return {};
}

} // namespace

// A JPEG camera's packets through GStreamer's own payloader and depayloader, one packet lost at each place a
// picture has (its first, a middle one, its last with the marker), and a picture the camera itself cut short
// right after the gap; each unit as the RTSP worker takes it, judged by the picture rule before the decoder.
// Every JPEG stands alone: each whole picture after the gap is shown, the very picture its source decodes to;
// a cut one never is, and is kept as a refusal for the camera to tell. Nothing asks for a key picture.
TEST(AccessUnitDecoder, JPEGsAfterALostPacketAreJudgedByThePictureRule)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    cGstMovie::InitGStreamer();
    constexpr int kUnits = 10, kHit = 5; // the picture that loses a packet
    // What the RTP payload format carries: 4:2:0 with the standard Huffman tables.
    const std::vector<Coded> units = codedStream("mjpeg", "mjpeg", 320, 240, kUnits, 1,
                                                 {"-pix_fmt", "yuvj420p", "-huffman", "default"});
    ASSERT_EQ(units.size(), size_t(kUnits));
    const std::map<int64_t, std::vector<uint8_t>> reference = sourcePictures(AV_CODEC_ID_MJPEG, units);
    ASSERT_EQ(reference.size(), size_t(kUnits));
    enum class Place { First, Middle, Last };
    struct Row
    {
        const char* what;
        Place lost;
        bool nextCut; // the camera sends the picture after the hit one cut short
    };
    const Row rows[] = {
        {"its first packet lost", Place::First, false},
        {"a middle packet lost", Place::Middle, false},
        {"its last packet lost", Place::Last, false},
        {"its last packet lost, the next picture cut short", Place::Last, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> cutBytes = units[kHit + 1].bytes;
        cutBytes.resize(cutBytes.size() * 6 / 10);
        std::vector<GstBuffer*> sent;
        for (int i = 0; i < kUnits; ++i)
            sent.push_back(bufferOf(row.nextCut && i == kHit + 1 ? cutBytes : units[size_t(i)].bytes,
                                    GstClockTime(i) * kUnitPeriod));
        const std::vector<GStreamer::SamplePtr> packets = runPipeline(
            "appsrc name=in ! rtpjpegpay mtu=1000 ! appsink name=out", "image/jpeg,width=320,height=240,framerate=10/1",
            sent);
        std::map<int, std::vector<size_t>> ofUnit;
        for (size_t p = 0; p < packets.size(); ++p)
            ofUnit[int(GST_BUFFER_PTS(gst_sample_get_buffer(packets[p].get())) / kUnitPeriod)].push_back(p);
        ASSERT_EQ(ofUnit.size(), size_t(kUnits));
        const std::vector<size_t>& hit = ofUnit[kHit];
        ASSERT_GE(hit.size(), 3u);
        const size_t skipped = row.lost == Place::First ? hit.front() : row.lost == Place::Last ? hit.back() : hit[hit.size() / 2];
        std::vector<GstBuffer*> received;
        for (size_t p = 0; p < packets.size(); ++p)
            if (p != skipped)
                received.push_back(gst_buffer_copy_deep(gst_sample_get_buffer(packets[p].get())));
        const std::vector<GStreamer::SamplePtr> depayloaded = runPipeline(
            "appsrc name=in ! rtpjpegdepay ! appsink name=out",
            "application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26", received);
        ASSERT_FALSE(depayloaded.empty());

        // Through the worker's own road: the picture rule, then the decoder.
        int dummy = 0;
        cAccessUnitDecoder decoder(AV_CODEC_ID_MJPEG, &dummy);
        ASSERT_TRUE(decoder.Usable());
        cUnitRefusals refusals;
        std::vector<int64_t> shown, whole, asked, discontAt;
        std::vector<QByteArray> cut;
        int differing = 0;
        for (const GStreamer::SamplePtr& sample : depayloaded) {
            GstBuffer* buffer = gst_sample_get_buffer(sample.get());
            const std::vector<uint8_t> bytes = bytesOf(buffer);
            const cAccessUnitDecoder::Unit unit = unitOf(buffer, bytes);
            ASSERT_TRUE(unit.pts >= 0 && unit.pts < kUnits);
            if (unit.discont)
                discontAt.push_back(unit.pts);
            // Whole when it carries its source's every coded byte.
            const std::vector<uint8_t> scan = scanOf(units[size_t(unit.pts)].bytes);
            if (!scan.empty() && bytes.size() >= scan.size() && std::equal(scan.begin(), scan.end(), bytes.end() - ptrdiff_t(scan.size())))
                whole.push_back(unit.pts);
            else
                cut.push_back(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
            if (refusals.Decode(decoder, AV_CODEC_ID_MJPEG, unit, [&](AVFrame* picture) {
                    shown.push_back(picture->pts);
                    const auto source = reference.find(picture->pts);
                    if (source == reference.end() || source->second != planesOf(picture))
                        ++differing;
                }))
                asked.push_back(unit.pts);
        }
        // The depayloader marks the first unit it hands on after the gap (the hit one, were it handed on cut).
        ASSERT_EQ(discontAt.size(), 2u);
        EXPECT_EQ(discontAt[0], 0);
        EXPECT_TRUE(discontAt[1] == kHit || discontAt[1] == kHit + 1) << discontAt[1];
        // The hit picture never comes whole; every later one does, but the one the camera cut.
        std::vector<int64_t> expected;
        for (int i = 0; i < kUnits; ++i)
            if (i != kHit && !(row.nextCut && i == kHit + 1))
                expected.push_back(i);
        EXPECT_EQ(whole, expected);
        EXPECT_EQ(shown, expected);
        EXPECT_EQ(differing, 0) << "pictures unlike their source";
        EXPECT_TRUE(asked.empty());
        // Each cut unit handed on is kept, with its bytes, as a refusal.
        std::vector<QByteArray> kept;
        for (const cUnitRefusals::Refusal& refusal : refusals.Take()) {
            EXPECT_EQ(refusal.type, QByteArrayLiteral("JPEG"));
            for (int64_t n = 0; n < refusal.count; ++n)
                kept.push_back(refusal.jpeg);
        }
        EXPECT_EQ(kept, cut);
        if (row.nextCut)
            EXPECT_FALSE(cut.empty()) << "the picture cut short was not handed on";
    }
}

// Where a unit lets decoding start is read from its own NAL units: in a stream that sends no IDR after its first
// picture and no recovery point, exactly the pictures FFmpeg's own parser finds of I slices; never a unit cut
// short before its first slice, one of noise, or parameter sets alone.
TEST(AccessUnitDecoder, PicturesOfISlicesAloneAreReadFromTheirSliceHeaders)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty())
        GTEST_SKIP() << "ffmpeg is not installed";
    // x264's open groups of pictures start with I pictures that are no IDR; their recovery points taken out.
    const std::vector<Coded> units = codedStream("libx264", "h264", 320, 240, 40, 10,
                                                 {"-preset", "ultrafast", "-bf", "2", "-x264-params", "open-gop=1",
                                                  "-bsf:v", "filter_units=remove_types=6"});
    ASSERT_EQ(units.size(), 40u);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    FFmpeg::CodecContextPtr context(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
    ASSERT_TRUE(parser && context);
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    int intra = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint8_t>& bytes = units[i].bytes;
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser, context.get(), &out, &outSize, bytes.data(), int(bytes.size()), AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        const RandomAccess::Unit unit = RandomAccess::Read(RandomAccess::Codec::H264, bytes.data(), bytes.size(), true);
        EXPECT_TRUE(unit.slices);
        EXPECT_EQ(unit.idr, i == 0);
        EXPECT_EQ(unit.recoveryFrames, -1);
        EXPECT_EQ(unit.intraOnly, parser->pict_type == AV_PICTURE_TYPE_I);
        intra += unit.intraOnly;
        // Cut before its first slice, or of noise, it is none to start from.
        size_t firstSlice = bytes.size();
        for (const Nal& nal : nalsOf(AV_CODEC_ID_H264, bytes))
            if (isSlice(AV_CODEC_ID_H264, nal.type)) {
                firstSlice = nal.start;
                break;
            }
        const RandomAccess::Unit cut = RandomAccess::Read(RandomAccess::Codec::H264, bytes.data(), firstSlice + 2, true);
        EXPECT_FALSE(cut.slices || cut.idr || cut.intraOnly);
        EXPECT_EQ(cut.parameterSets, unit.parameterSets); // the sets ahead of the slice are kept
        std::vector<uint8_t> noise(bytes.size());
        for (size_t b = 0; b < noise.size(); ++b)
            noise[b] = uint8_t(b * 131 + 7 + i);
        const RandomAccess::Unit garbled = RandomAccess::Read(RandomAccess::Codec::H264, noise.data(), noise.size(), true);
        EXPECT_FALSE(garbled.slices && (garbled.idr || garbled.intraOnly || garbled.recoveryFrames >= 0));
    }
    EXPECT_GE(intra, 4); // the first picture and each group's
    av_parser_close(parser);
}
