#include "liveview/PictureBlocks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(PictureBlocks, ABlockComesBackOnlyWhenItsLastCopyGoesFromAnyThread)
{
    QImage first = PictureBlocks::Take(640, 360, QImage::Format_ARGB32_Premultiplied);
    ASSERT_FALSE(first.isNull());
    const uchar* block = first.constBits();
    first.fill(0xFF336699u);

    // A copy still shows the pixels: the block is not handed out again while it lives.
    QImage copy = first;
    first = QImage();
    QImage second = PictureBlocks::Take(640, 360, QImage::Format_ARGB32_Premultiplied);
    EXPECT_NE(second.constBits(), block);
    EXPECT_EQ(copy.pixel(639, 359), 0xFF336699u);

    // The last copy dropped on another thread gives the block back.
    std::thread([held = std::move(copy)]() mutable { held = QImage(); }).join();
    const QImage third = PictureBlocks::Take(640, 360, QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(third.constBits(), block);

    // Another size never gets one of them.
    const uchar* secondBlock = second.constBits();
    second = QImage();
    const QImage other = PictureBlocks::Take(320, 180, QImage::Format_ARGB32_Premultiplied);
    EXPECT_NE(other.constBits(), secondBlock);
    EXPECT_NE(other.constBits(), block);
}

// A few blocks of each size are kept: a large camera's block waits for its next picture however many small
// ones come and go meanwhile.
TEST(PictureBlocks, OnlyAFewBlocksOfEachSizeAreKept)
{
    PictureBlocks::GiveBackUnused(std::chrono::steady_clock::now());
    QImage large = PictureBlocks::Take(3840, 2160, QImage::Format_ARGB32_Premultiplied);
    const uchar* largeBlock = large.constBits();
    large = QImage();
    std::vector<QImage> pictures;
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < PictureBlocks::kKept + 3; ++i)
            pictures.push_back(PictureBlocks::Take(200, 100, QImage::Format_RGB32));
        pictures.clear();
    }
    EXPECT_EQ(PictureBlocks::KeptCount(), PictureBlocks::kKept + 1);
    EXPECT_EQ(PictureBlocks::Take(3840, 2160, QImage::Format_ARGB32_Premultiplied).constBits(), largeBlock);
}

// A camera whose frame size keeps changing leaves blocks of many sizes: what is kept stays within a byte
// budget over all sizes, the least recently given back going first. A large camera's block still waits for
// its next picture while the small cameras' pictures of many sizes come and go.
TEST(PictureBlocks, WhatIsKeptOverAllSizesStaysWithinItsBudget)
{
    PictureBlocks::GiveBackUnused(std::chrono::steady_clock::now());
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 30; ++i) {
            const QImage picture = PictureBlocks::Take(3840, 2160 + 8 * i, QImage::Format_ARGB32_Premultiplied);
            ASSERT_FALSE(picture.isNull());
        }
    EXPECT_LE(PictureBlocks::KeptBytes(), PictureBlocks::kKeptBytes);

    QImage large = PictureBlocks::Take(7680, 4320, QImage::Format_ARGB32_Premultiplied);
    const uchar* largeBlock = large.constBits();
    large = QImage();
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(PictureBlocks::Take(640, 360 + i, QImage::Format_ARGB32_Premultiplied).isNull());
    EXPECT_LE(PictureBlocks::KeptBytes(), PictureBlocks::kKeptBytes);
    EXPECT_EQ(PictureBlocks::Take(7680, 4320, QImage::Format_ARGB32_Premultiplied).constBits(), largeBlock);
}

// Rows are packed, and a page of the block follows the last one: FFmpeg's scaler and vector loops read a
// little past a row.
TEST(PictureBlocks, RowsArePackedAndAPageFollowsTheLastOne)
{
    const auto page = qsizetype(sysconf(_SC_PAGESIZE));
    const struct
    {
        int width, height;
        QImage::Format format;
        qsizetype bytesPerLine;
    } cases[] = {
        {1280, 720, QImage::Format_ARGB32_Premultiplied, 5120},
        {17, 3, QImage::Format_ARGB32_Premultiplied, 68},
        {211, 160, QImage::Format_ARGB32_Premultiplied, 844},
        {5, 7, QImage::Format_RGB888, 16},
        {3, 1, QImage::Format_Grayscale8, 4},
    };
    for (const auto& c : cases) {
        QImage picture = PictureBlocks::Take(c.width, c.height, c.format);
        ASSERT_FALSE(picture.isNull()) << c.width << "x" << c.height;
        EXPECT_EQ(picture.bytesPerLine(), c.bytesPerLine);
        uchar* bits = picture.bits();
        EXPECT_EQ(picture.constBits(), bits) << "a picture of its own is written in place";
        std::fill(bits, bits + picture.sizeInBytes(), uchar(0x5A));
        // Reading the page after the last row faults when it is not the block's.
        const volatile uchar* past = bits + picture.sizeInBytes();
        for (qsizetype i = 0; i < page; ++i)
            (void)past[i];
    }
    for (const auto& [width, height] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-4, 4}})
        EXPECT_TRUE(PictureBlocks::Take(width, height, QImage::Format_ARGB32).isNull());
    EXPECT_TRUE(PictureBlocks::Take(8, 8, QImage::Format_Mono).isNull());
}

} // namespace
