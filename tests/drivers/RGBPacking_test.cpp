// Packing pictures into R,G,B rows on the calling thread gives what Qt's own conversion gives, for every layout
// the program's pictures come in (premultiplied colour of every alpha included), at every width's tail, and
// writes nothing past a row's pixels.
#include "drivers/common/RGBPacking.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The picture packed with `stride` bytes a row, against Qt's conversion; the bytes past each row stay as
// they were.
void ExpectLikeQt(const QImage& picture, const char* what)
{
    SCOPED_TRACE(::testing::Message() << what << " " << picture.width() << "x" << picture.height());
    const qsizetype row = qsizetype(picture.width()) * 3, stride = row + 5;
    std::vector<uint8_t> packed(size_t(stride * picture.height()), 0xA5);
    ASSERT_TRUE(RGBPacking::Pack(picture, packed.data(), stride));
    const QImage expected = picture.convertToFormat(QImage::Format_RGB888);
    for (int y = 0; y < picture.height(); ++y) {
        ASSERT_EQ(0, std::memcmp(packed.data() + y * stride, expected.constScanLine(y), size_t(row))) << "row " << y;
        for (qsizetype i = row; i < stride; ++i)
            ASSERT_EQ(packed[size_t(y * stride + i)], 0xA5) << "written past row " << y;
    }
}

} // namespace

TEST(RGBPacking, EveryLayoutPacksAsQtConvertsIt)
{
    // Premultiplied: every alpha with every colour value it can carry, opaque runs between them.
    QImage premultiplied(256, 257, QImage::Format_ARGB32_Premultiplied);
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c <= 256; ++c) {
            const int v = std::min(c, a);
            reinterpret_cast<QRgb*>(premultiplied.scanLine(c))[a] = c % 3 ? qRgba(v, a - v, v / 2, a) : qRgb(c & 255, 7, a);
        }
    ExpectLikeQt(premultiplied, "premultiplied");

    QRandomGenerator random(7);
    for (const QImage::Format format : {QImage::Format_ARGB32, QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied,
                                        QImage::Format_RGB888, QImage::Format_RGB16, QImage::Format_Grayscale8}) {
        for (const int width : {1, 3, 5, 6, 7, 8, 9, 17, 333}) {
            QImage picture(width, 4, QImage::Format_ARGB32);
            for (int y = 0; y < picture.height(); ++y)
                for (int x = 0; x < width; ++x)
                    picture.setPixel(x, y, (x + y) % 4 ? 0xFF000000u | random.generate() : random.generate());
            ExpectLikeQt(picture.convertToFormat(format), "layout");
        }
    }
    // A picture Qt would convert in parallel, in a layout packed through Qt in bands.
    QImage large(1024, 300, QImage::Format_RGB16);
    large.fill(QColor(10, 200, 30));
    ExpectLikeQt(large, "banded");
    EXPECT_FALSE(RGBPacking::Pack(QImage(), nullptr, 0));
}
