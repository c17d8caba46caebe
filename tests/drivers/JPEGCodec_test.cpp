// The JPEG codec against pictures a hostile or broken camera sends.
#include "HostileJPEG.h"
#include "drivers/common/CameraDriver.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/JPEGExtent.h"
#include "fixtures/CodecCalls.h"
#include "fixtures/FakeMJPEGCamera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <turbojpeg.h>
#include <vector>

namespace {

using HostileJPEG::WithClaimedSize;

} // namespace

TEST(JPEGCodec, ABadFrameDoesNotSpoilTheFramesAfterIt)
{
    const QByteArray good = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    const QByteArray bad[] = {
        QByteArray("\xFF\xD8\xFF", 3),
        QByteArray("\xFF\xD8\xFF\xE0", 4),
        WithClaimedSize(good, 65535, 65535),
        good.left(good.size() / 2),
        HostileJPEG::CMYK(),
    };
    cJPEGCodec codec;
    ASSERT_FALSE(codec.Decode(good).isNull());
    for (const QByteArray& frame : bad) {
        ASSERT_FALSE(frame.isEmpty());
        (void)codec.Decode(frame);
        std::vector<unsigned char> rgb(64 * 48 * 3);
        (void)codec.DecodeInto(frame, rgb.data(), 64 * 3);
        int w = 0, h = 0;
        (void)codec.Size(frame, w, h);
        const QImage after = codec.Decode(good);
        ASSERT_FALSE(after.isNull()) << "after a frame of " << frame.size() << " bytes";
        EXPECT_EQ(after.size(), QSize(64, 48));
        EXPECT_TRUE(codec.Size(good, w, h));
        EXPECT_TRUE(codec.DecodeInto(good, rgb.data(), 64 * 3));
    }
}

TEST(JPEGCodec, RefusesFromTheHeaderWhatItCannotOrShouldNotDecode)
{
    const QByteArray good = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    const struct
    {
        QByteArray jpeg;
        cJPEGCodec::Refusal refusal;
    } cases[] = {
        {WithClaimedSize(good, 7680, 4320), cJPEGCodec::Refusal::None},
        {WithClaimedSize(good, 4320, 7680), cJPEGCodec::Refusal::None},
        {WithClaimedSize(good, 7681, 4320), cJPEGCodec::Refusal::TooLarge},
        {WithClaimedSize(good, 7680, 4321), cJPEGCodec::Refusal::TooLarge},
        {WithClaimedSize(good, 10000, 10000), cJPEGCodec::Refusal::TooLarge},
        {WithClaimedSize(good, 30000, 16), cJPEGCodec::Refusal::TooLarge},
        {WithClaimedSize(good, 2, 2), cJPEGCodec::Refusal::None},
        {WithClaimedSize(good, 1, 1), cJPEGCodec::Refusal::TooSmall},
        {WithClaimedSize(good, 1, 48), cJPEGCodec::Refusal::TooSmall},
        {WithClaimedSize(good, 64, 1), cJPEGCodec::Refusal::TooSmall},
        {HostileJPEG::CMYK(), cJPEGCodec::Refusal::NoRGB},
        {QByteArray("no picture"), cJPEGCodec::Refusal::NotJPEG},
    };
    for (const auto& c : cases) {
        cJPEGCodec codec;
        int width = 0, height = 0;
        EXPECT_EQ(codec.Size(c.jpeg, width, height), c.refusal == cJPEGCodec::Refusal::None);
        EXPECT_EQ(codec.LastRefusal(), c.refusal) << width << "x" << height;
        if (c.refusal != cJPEGCodec::Refusal::None) {
            EXPECT_TRUE(codec.Decode(c.jpeg).isNull());
            EXPECT_EQ(codec.LastRefusal(), c.refusal);
        }
    }
}

TEST(JPEGCodec, ASizeReadBeforeDecodesTheSamePictureAndBoundsTheRowsWritten)
{
    // The decode into a region sized from the header read when the frame came: the same pixels as a
    // decode that reads the header itself, and nothing written past the size it is given, even when the
    // bytes hold a larger picture.
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(96, 64, 5);
    cJPEGCodec codec;
    int width = 0, height = 0;
    ASSERT_TRUE(codec.Size(jpeg, width, height));
    std::vector<unsigned char> read(size_t(width) * height * 3), given(read.size());
    ASSERT_TRUE(codec.DecodeInto(jpeg, read.data(), width * 3));
    ASSERT_TRUE(codec.DecodeInto(jpeg, given.data(), width * 3, width, height));
    EXPECT_EQ(read, given);

    constexpr unsigned char kCanary = 0xA5;
    std::vector<unsigned char> small(size_t(48) * 32 * 3 + 4096, kCanary);
    EXPECT_TRUE(codec.DecodeInto(jpeg, small.data(), 48 * 3, 48, 32));
    EXPECT_TRUE(std::all_of(small.begin() + 48 * 32 * 3, small.end(), [](unsigned char c) { return c == kCanary; }));
    EXPECT_FALSE(codec.DecodeInto(QByteArray("\xFF\xD8", 2), small.data(), 48 * 3, 48, 32));
}

TEST(JPEGCodec, ADecodeWithinABoundScalesThePictureDownOrRefusesIt)
{
    // 640 x 480 decoded into at most: its own size; a quarter (half each way); less than an eighth each way
    // allows (refused, nothing taken).
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(640, 480, 3);
    const struct
    {
        uint64_t most;
        QSize size; // empty: refused
    } cases[] = {
        {UINT64_MAX, {640, 480}},
        {640 * 480, {640, 480}},
        {640 * 480 - 1, {560, 420}},
        {320 * 240, {320, 240}},
        {80 * 60, {80, 60}},
        {80 * 60 - 1, {}},
    };
    cJPEGCodec codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.most);
        const QImage picture = codec.DecodeWithin(jpeg, c.most);
        EXPECT_EQ(picture.size(), c.size.isEmpty() ? QSize(0, 0) : c.size);
        EXPECT_EQ(codec.LastRefusal(), c.size.isEmpty() ? cJPEGCodec::Refusal::TooLarge : cJPEGCodec::Refusal::None);
    }
    // A 2 KB JPEG claiming 8K, held to what its bytes can hold, is never decoded at the size it claims.
    const QByteArray lie = WithClaimedSize(FakeMJPEGCamera::MakeJPEG(64, 48, 1, 50), 7680, 4320);
    ASSERT_FALSE(lie.isEmpty());
    EXPECT_TRUE(codec.DecodeWithin(lie, uint64_t(lie.size()) * 64).isNull());
}

namespace {

// The road's bound on a frame's plain picture.
struct Road : cCameraDriver
{
    using cCameraDriver::PlainPixels;
};

} // namespace

// Where the plain picture stands in for an adjusted frame, a real frame comes out at its size, however dark
// (a black 1080p frame is a few KB); only a frame claiming more than any JPEG of its length can hold is refused.
TEST(JPEGCodec, APlainPictureComesOutAtItsSizeUnlessNoJPEGCouldHoldIt)
{
    // Black, luminance only, as a camera's encoder may send a dark scene.
    const std::vector<unsigned char> black(size_t(1920) * 1080, 0);
    tjhandle encoder = tjInitCompress();
    unsigned char* bytes = nullptr;
    unsigned long length = 0;
    ASSERT_EQ(tjCompress2(encoder, black.data(), 1920, 1920, 1080, TJPF_GRAY, &bytes, &length, TJSAMP_GRAY, 50, 0), 0);
    const QByteArray dark(reinterpret_cast<const char*>(bytes), qsizetype(length));
    tjFree(bytes);
    tjDestroy(encoder);
    ASSERT_LT(uint64_t(dark.size()) * 64, uint64_t(1920 * 1080)) << "not dark enough to show the fault";
    EXPECT_EQ(cJPEGCodec().DecodeWithin(dark, Road::PlainPixels(dark)).size(), QSize(1920, 1080));

    const QByteArray lie = HostileJPEG::WithClaimedSize(FakeMJPEGCamera::MakeJPEG(64, 48, 1, 50), 7680, 4320);
    ASSERT_LT(lie.size(), 4096);
    EXPECT_TRUE(cJPEGCodec().DecodeWithin(lie, Road::PlainPixels(lie)).isNull());
}

// One rule, in the decoder: a picture is a JPEG that has come whole and that the decoder shows. Stray bytes it
// skips and missing Huffman tables are pictures; a picture cut off before its end, or noise under a
// well-formed header, is none. Every decode keeps it (a picture, into rows, at the smallest scale), and the
// walk of markers finds every picture whole at its end marker.
TEST(JPEGCodec, APictureIsAWholeJPEGTheDecoderShows)
{
    using HostileJPEG::Coding;
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(160, 120, 7);
    const QByteArray stray = HostileJPEG::WithStrayBytes(jpeg, 3);
    const QByteArray arithmetic = HostileJPEG::Encoded(Coding::Arithmetic, 160, 120, 7);
    const QByteArray progressive = HostileJPEG::Encoded(Coding::Progressive, 160, 120, 7);
    const QByteArray zeroedScan = HostileJPEG::WithZeroedScanParameters(jpeg);
    const auto padded = [&](int count, char fill) { return HostileJPEG::PaddedBeforeEnd(jpeg, count, fill); };
    const int most = cJPEGCodec::kMostPadding;
    const QByteArray zerosThenFill = HostileJPEG::PaddedBeforeEnd(padded(16, 0), 32, char(0xFF));
    const struct
    {
        const char* what;
        QByteArray bytes;
        bool picture;
        qsizetype end = -1; // where the walk finds the picture's end (pictures it finds whole)
    } cases[] = {
        {"a picture", jpeg, true, jpeg.size()},
        {"stray bytes between two segments", stray, true, stray.size()},
        {"one stray byte", HostileJPEG::WithStrayBytes(jpeg, 1), true, jpeg.size() + 1},
        {"no Huffman tables", HostileJPEG::WithoutHuffmanTables(jpeg), true, HostileJPEG::WithoutHuffmanTables(jpeg).size()},
        {"bytes after the end", jpeg + "\r\n--boundary\r\n", true, jpeg.size()},
        {"cut off at 60%", jpeg.first(jpeg.size() * 6 / 10), false},
        {"no end marker", jpeg.first(jpeg.size() - 2), true},
        {"no end marker, then a line end", jpeg.first(jpeg.size() - 2) + "\r\n", true},
        {"cut off 8 bytes before its end marker", jpeg.first(jpeg.size() - 10), false},
        {"zeroed scan parameters", zeroedScan, true, zeroedScan.size()},
        {"a zero before its end marker", padded(1, 0), true, jpeg.size() + 1},
        {"zeros to a 16-byte boundary before its end marker", padded(15, 0), true, jpeg.size() + 15},
        {"as many zeros as cameras pad with", padded(most, 0), true, jpeg.size() + most},
        {"FF fill before its end marker", padded(4096, char(0xFF)), true, jpeg.size() + 4096},
        {"zeros, then FF fill", zerosThenFill, true, zerosThenFill.size()},
        {"more zeros than cameras pad with", padded(4 * most, 0), false},
        {"more bytes of another fill than cameras pad with", padded(4 * most, 0x20), false},
        {"arithmetic-coded", arithmetic, true, arithmetic.size()},
        {"arithmetic-coded, its data out of range", HostileJPEG::WithSaturatedScan(arithmetic), false},
        {"arithmetic-coded, cut off before its end marker", arithmetic.first(arithmetic.size() - 2), false},
        {"progressive", progressive, true, progressive.size()},
        {"progressive, cut off before its end marker", progressive.first(progressive.size() - 2), false},
        {"progressive, its last scan cut off", progressive.first(progressive.lastIndexOf(QByteArray("\xFF\xDA", 2))), false},
        {"cut off at 60%, then a whole one", jpeg.first(jpeg.size() * 6 / 10) + "\r\n--b\r\n\r\n" + jpeg, false},
        {"noise under a well-formed header", HostileJPEG::WithRandomScan(jpeg, 1), false},
        {"other noise under a well-formed header", HostileJPEG::WithRandomScan(jpeg, 2), false},
        {"noise decoding to the last row with data to spare", HostileJPEG::WithRandomScan(HostileJPEG::Detailed(160, 120, 1), 1), false},
        {"no JPEG", QByteArray("\xFF\xD8 not a jpeg"), false},
    };
    cJPEGCodec codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(!codec.Decode(c.bytes).isNull(), c.picture);
        std::vector<unsigned char> rows(size_t(160) * 120 * 3);
        EXPECT_EQ(codec.DecodeInto(c.bytes, rows.data(), 160 * 3), c.picture);
        EXPECT_EQ(codec.IsPicture(c.bytes), c.picture);
        // Written whole or not at all, where that way takes the layout.
        std::fill(rows.begin(), rows.end(), 0xA5);
        if (const std::optional<bool> whole = codec.DecodeWhole(c.bytes, rows.data(), 160 * 3, 160, 120)) {
            EXPECT_EQ(*whole, c.picture);
            if (!c.picture) {
                EXPECT_EQ(std::count(rows.begin(), rows.end(), 0xA5), qsizetype(rows.size())) << "rows written";
            }
        }
        if (c.end >= 0) {
            cJPEGExtent walk;
            EXPECT_EQ(walk.Advance(c.bytes), cJPEGExtent::Result::Whole);
            EXPECT_EQ(walk.End(), c.end);
        }
        EXPECT_FALSE(codec.Decode(jpeg).isNull()); // and the next picture decodes
    }
}

// Noise under the header of a picture whose scan is longer than noise decodes to: TurboJPEG reads it to the last
// row and says no more than that bytes were left over before the end marker. Of a thousand such, none is a
// picture, whichever way the codec decodes it.
TEST(JPEGCodec, NoiseReadToTheLastRowWithDataLeftOverIsNoPicture)
{
    constexpr int kWidth = 160, kHeight = 120;
    const QByteArray detailed = HostileJPEG::Detailed(kWidth, kHeight, 3);
    ASSERT_TRUE(cJPEGCodec().IsPicture(detailed));
    tjhandle plain = tjInitDecompress();
    cJPEGCodec codec;
    std::vector<unsigned char> rows(size_t(kWidth) * kHeight * 3);
    int leftOverOnly = 0;
    std::vector<unsigned> shown;
    for (unsigned seed = 1; seed <= 1000; ++seed) {
        const QByteArray noise = HostileJPEG::WithRandomScan(detailed, seed);
        const auto* bytes = reinterpret_cast<const unsigned char*>(noise.constData());
        const int rc = tjDecompress2(plain, bytes, static_cast<unsigned long>(noise.size()), rows.data(), kWidth, 0,
                                     kHeight, TJPF_RGB, 0);
        leftOverOnly += int(rc != 0 && tjGetErrorCode(plain) == TJERR_WARNING
                            && std::string(tjGetErrorStr2(plain)).find("extraneous bytes before marker 0xd9") != std::string::npos);
        if (!codec.Decode(noise).isNull() || codec.DecodeInto(noise, rows.data(), kWidth * 3) || codec.IsPicture(noise)
            || codec.DecodeWhole(noise, rows.data(), kWidth * 3, kWidth, kHeight).value_or(false))
            shown.push_back(seed);
    }
    tjDestroy(plain);
    EXPECT_EQ(leftOverOnly, 1000) << "noise the decoder warns of otherwise shows nothing here";
    EXPECT_TRUE(shown.empty()) << shown.size() << " shown, the first with seed " << (shown.empty() ? 0 : shown[0]);
}

// The tests that find no decode or encode on the event loop see every one the codec makes there, and none
// made on another thread.
TEST(JPEGCodec, EveryDecodeAndEncodeOnTheEventLoopIsCountedAndNoOtherIs)
{
    const QByteArray jpeg = FakeMJPEGCamera::MakeJPEG(64, 48, 1);
    const auto decodes = [] { return Fixtures::EventLoopDecodes(); };
    const auto encodes = [] { return Fixtures::EventLoopEncodes(); };
    cJPEGCodec codec;
    const int64_t decoded = decodes(), encoded = encodes();
    const QImage picture = codec.Decode(jpeg);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(decodes(), decoded + 1);
    std::vector<unsigned char> rgb(8 * 6 * 3);
    EXPECT_TRUE(codec.DecodeInto(jpeg, rgb.data(), 8 * 3, 8, 6)) << "scaled down";
    EXPECT_TRUE(codec.IsPicture(jpeg));
    EXPECT_EQ(decodes(), decoded + 3);
    EXPECT_FALSE(codec.Encode(picture, 80).isEmpty());
    EXPECT_EQ(encodes(), encoded + 1);

    std::thread([&] {
        cJPEGCodec own;
        EXPECT_FALSE(own.Encode(own.Decode(jpeg), 80).isEmpty());
    }).join();
    EXPECT_EQ(decodes(), decoded + 3);
    EXPECT_EQ(encodes(), encoded + 1);
}

// A codec serves every camera of a decode worker in turn: each picture decodes as on a codec of its own, whatever
// the picture before it carried (tables of its own that the next one lacks).
TEST(JPEGCodec, EachPictureDecodesAsOnAFreshCodecWhateverCameBefore)
{
    const QByteArray standard = FakeMJPEGCamera::MakeJPEG(160, 120, 3, 60);
    const QByteArray optimised = HostileJPEG::WithOptimisedTables(160, 120, 5);
    const QByteArray quality90 = FakeMJPEGCamera::MakeJPEG(160, 120, 4, 90);
    const struct
    {
        const char* what;
        QByteArray before, jpeg;
        bool picture;
    } cases[] = {
        {"no Huffman tables after tables made for a picture", optimised, HostileJPEG::WithoutHuffmanTables(standard), true},
        {"no quantisation tables after a picture at quality 90", quality90, HostileJPEG::WithoutQuantisationTables(standard), false},
        {"no quantisation tables after one at another quality", standard, HostileJPEG::WithoutQuantisationTables(quality90), false},
        {"tables made for a picture after one without", HostileJPEG::WithoutHuffmanTables(standard), optimised, true},
    };
    std::vector<unsigned char> reusedRows(size_t(160) * 120 * 3), freshRows(reusedRows.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(cJPEGCodec().Decode(c.before).isNull());
        cJPEGCodec reused;
        const auto after = [&](auto decode) {
            ASSERT_FALSE(reused.Decode(c.before).isNull());
            decode();
        };
        QImage full, scaled;
        bool rows = false, verdict = false;
        after([&] { full = reused.Decode(c.jpeg); });
        after([&] { scaled = reused.DecodeWithin(c.jpeg, 80 * 60); });
        after([&] { rows = reused.DecodeInto(c.jpeg, reusedRows.data(), 160 * 3); });
        after([&] { verdict = reused.IsPicture(c.jpeg); });

        EXPECT_EQ(cJPEGCodec().IsPicture(c.jpeg), c.picture);
        EXPECT_EQ(verdict, c.picture);
        EXPECT_EQ(full, cJPEGCodec().Decode(c.jpeg));
        EXPECT_EQ(scaled, cJPEGCodec().DecodeWithin(c.jpeg, 80 * 60));
        EXPECT_EQ(rows, c.picture);
        if (c.picture) {
            ASSERT_TRUE(cJPEGCodec().DecodeInto(c.jpeg, freshRows.data(), 160 * 3));
            EXPECT_EQ(reusedRows, freshRows);
            EXPECT_EQ(full.size(), QSize(160, 120));
        }
    }
}

// A picture decoded whole before its rows are written comes out byte for byte as the plain decode gives it,
// whatever its size (odd sizes, one block row or column more than the chroma covers); layouts that way does not
// take are left to the caller.
TEST(JPEGCodec, APictureWrittenOnlyOnceWholeIsThePlainDecodesPicture)
{
    const struct
    {
        int width, height, sampling;
        bool taken;
    } cases[] = {
        {1280, 720, TJSAMP_420, true}, {641, 479, TJSAMP_420, true}, {33, 17, TJSAMP_420, true},
        {16, 16, TJSAMP_420, true},    {17, 31, TJSAMP_420, true},   {35, 19, TJSAMP_420, true},
        {15, 64, TJSAMP_420, false},
        {640, 480, TJSAMP_422, false}, {640, 480, TJSAMP_444, false}, {640, 480, TJSAMP_GRAY, false},
    };
    tjhandle encoder = tjInitCompress();
    cJPEGCodec codec;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " sampling " + std::to_string(c.sampling));
        // Colours that change fast in both directions, so every chroma sample and its neighbours count.
        std::vector<unsigned char> rgb(size_t(c.width) * c.height * 3);
        uint32_t noise = 12345;
        for (size_t i = 0; i < rgb.size(); ++i) {
            noise = noise * 1103515245 + 12345;
            const size_t pixel = i / 3, x = pixel % size_t(c.width), y = pixel / size_t(c.width);
            rgb[i] = uchar(((i % 3 == 0 ? x * 7 : i % 3 == 1 ? y * 5 : (x + y) * 3) + (noise >> 27)) & 0xFF);
        }
        unsigned char* bytes = nullptr;
        unsigned long length = 0;
        ASSERT_EQ(tjCompress2(encoder, rgb.data(), c.width, 0, c.height, TJPF_RGB, &bytes, &length, c.sampling, 90, 0), 0);
        const QByteArray jpeg(reinterpret_cast<const char*>(bytes), qsizetype(length));
        tjFree(bytes);
        const QImage plain = codec.Decode(jpeg);
        ASSERT_FALSE(plain.isNull());
        const int pitch = c.width * 3 + 5;
        std::vector<unsigned char> rows(size_t(pitch) * c.height, 0xA5);
        const std::optional<bool> whole = codec.DecodeWhole(jpeg, rows.data(), pitch, c.width, c.height);
        ASSERT_EQ(whole.has_value(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(std::count(rows.begin(), rows.end(), 0xA5), qsizetype(rows.size())) << "rows written";
            continue;
        }
        EXPECT_TRUE(*whole);
        int rowsDiffering = 0;
        for (int y = 0; y < c.height; ++y) {
            const unsigned char* row = rows.data() + size_t(y) * pitch;
            rowsDiffering += int(!std::equal(row, row + c.width * 3, plain.constScanLine(y)));
            EXPECT_EQ(row[c.width * 3], 0xA5) << "past the row's end, row " << y;
        }
        EXPECT_EQ(rowsDiffering, 0);
    }
    tjDestroy(encoder);
}
