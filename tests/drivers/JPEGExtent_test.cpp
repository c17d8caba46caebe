#include "drivers/common/JPEGExtent.h"
#include "fixtures/FakeMJPEGCamera.h"
#include "fixtures/StrictJPEGReader.h"

#include <gtest/gtest.h>

#include <QByteArray>

namespace {

// A picture's head up to its scan's data: start, a frame header (8x8, one component), a scan header.
QByteArray pictureHead()
{
    return QByteArray::fromHex("FFD8FFC0000B080008000801011100FFDA0008010100003F00");
}

// Scan data of `size` plain bytes, a stuffed FF 00 or a restart FF D3 every `stuffedEvery` bytes, so
// the walk's skipping meets them at every offset of its blocks.
QByteArray scanData(qsizetype size, int stuffedEvery)
{
    QByteArray data(size, char(0x5A));
    for (qsizetype i = 0; stuffedEvery > 0 && i + 1 < size; i += stuffedEvery) {
        data[i] = char(0xFF);
        data[i + 1] = char((i / stuffedEvery) % 3 == 2 ? 0xD3 : 0x00);
    }
    return data;
}

} // namespace

// The end marker is found wherever it falls in the scan's data and however the bytes came: alone, after
// sparse stuffing, after stuffing at every other byte; whole at once or byte by byte from a point near it.
TEST(JPEGExtent, TheEndIsFoundAtEveryOffsetOfTheScan)
{
    for (const int stuffedEvery : {0, 2, 37, 64, 100}) {
        for (qsizetype size = 0; size < 200; ++size) {
            const QByteArray jpeg = pictureHead() + scanData(size, stuffedEvery) + QByteArray::fromHex("FFD9");
            SCOPED_TRACE(testing::Message() << "stuffed every " << stuffedEvery << ", scan of " << size);
            cJPEGExtent whole;
            EXPECT_EQ(whole.Advance(jpeg), cJPEGExtent::Result::Whole);
            EXPECT_EQ(whole.End(), jpeg.size());
            cJPEGExtent pieces;
            cJPEGExtent::Result r = cJPEGExtent::Result::NeedMore;
            for (qsizetype upto = std::max<qsizetype>(1, jpeg.size() - 70); upto <= jpeg.size(); ++upto)
                r = pieces.Advance(QByteArrayView(jpeg).first(upto));
            EXPECT_EQ(r, cJPEGExtent::Result::Whole);
            EXPECT_EQ(pieces.End(), jpeg.size());
            // Bytes after the end (the delimiter's line end, the next part) are not taken.
            cJPEGExtent followed;
            EXPECT_EQ(followed.Advance(jpeg + QByteArray(130, char(0xFF)) + "\r\n--x"), cJPEGExtent::Result::Whole);
            EXPECT_EQ(followed.End(), jpeg.size());
        }
    }
}

// Bytes served as a JPEG file get an end marker only where they end inside a scan's data (a picture whose camera
// left it out, trailing bytes or not); then a strict reader takes them. Anything else is left as it is.
TEST(JPEGExtent, AnEndMarkerIsPutOnlyAfterAScanThatRunsToTheEnd)
{
    const QByteArray whole = FakeMJPEGCamera::MakeJPEG(160, 120, 4), endless = whole.chopped(2);
    const QByteArray eoi = QByteArray::fromHex("FFD9");
    const struct
    {
        const char* what;
        QByteArray bytes;
        bool closed; // an end marker is put after them
    } cases[] = {
        {"whole", whole, false},
        {"whole, a line end after", whole + "\r\n", false},
        {"no end marker", endless, true},
        {"no end marker, a line end after", endless + "\r\n", true},
        {"no end marker, padding after", endless + QByteArray(5000, '\0'), true},
        {"no end marker, the scan's last byte an FF", pictureHead() + scanData(40, 0) + "\xFF", true},
        {"cut before its scan", whole.first(40), false},
        {"an end before any scan", QByteArray::fromHex("FFD8FFD9"), false},
        {"no JPEG", "hello", false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        const QByteArray closed = cJPEGExtent::Closed(c.bytes);
        EXPECT_EQ(closed, c.closed ? c.bytes + eoi : c.bytes) << c.what;
        cJPEGExtent walk;
        if (c.closed)
            EXPECT_EQ(walk.Advance(closed), cJPEGExtent::Result::Whole) << c.what;
        QString said;
        if (c.closed && c.bytes.startsWith(endless) && Fixtures::HasStrictJPEGReader()) {
            EXPECT_FALSE(Fixtures::StrictReaderTakes(c.bytes)) << c.what; // the reader tells a missing end marker
            EXPECT_TRUE(Fixtures::StrictReaderTakes(closed, &said)) << c.what << ": " << said.toStdString();
        }
    }
}
