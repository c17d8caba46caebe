#include "drivers/common/JPEGExtent.h"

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
