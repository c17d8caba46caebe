// The RTSP frame extractor's conversion: every camera size and decoded pixel format lands in its picture
// and nowhere else (a guard page after each output picture stops any write past it), with the same pixels
// libswscale gives in a roomy buffer; pictures below 2 x 2 are refused. The RGBA rows written for the helper,
// a large picture in bands on several threads, are the pixels of one conversion of the whole picture; cameras
// of different sizes taking turns on a thread do not rebuild its scalers. Free picture blocks go back after a
// few ticks without a picture, however long the tick.
#include "RTSPHarness.h"

#include "drivers/rtsp/RTSPFrameExtractor.h"
#include "fixtures/GuardPage.h"
#include "fixtures/ScalerCalls.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <QScopeGuard>
#include <QThread>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// The same conversion into a buffer with room to spare everywhere.
std::vector<uint8_t> reference(const AVFrame& frame, int stride, AVPixelFormat to = AV_PIX_FMT_RGB24)
{
    const bool full = frame.format == AV_PIX_FMT_YUVJ420P;
    SwsContext* scaler = sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                                        frame.height, to, SWS_BILINEAR, nullptr, nullptr, nullptr);
    FFmpeg::ScaleContextPtr owner(scaler);
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), full ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> rgb(size_t(stride) * size_t(frame.height + 4));
    uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {stride, 0, 0, 0};
    sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
    return rgb;
}

const cRTSPFrameExtractor::Memory kGuarded{&GuardPage::Allocate, &GuardPage::Release};

// The decoded formats a camera's stream comes in.
const AVPixelFormat kFormats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                  AV_PIX_FMT_YUV444P, AV_PIX_FMT_GRAY8,    AV_PIX_FMT_NV12};

} // namespace

TEST(RTSPFrameExtractor, EverySizeAndFormatIsConvertedWithinItsPicture)
{
    const QSize sizes[] = {{1, 2}, {2, 1}, {2, 2}, {17, 9}, {24, 10}, {650, 490}, {1270, 714}, {1272, 716}, {1920, 1080}};
    for (const AVPixelFormat format : kFormats) {
        for (const QSize size : sizes) {
            SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(format) << " " << size.width() << " x "
                                            << size.height());
            FakeMovie movie;
            movie.picture = MakeDecodedPicture(format, size.width(), size.height());
            ASSERT_TRUE(movie.picture);
            {
                cRTSPFrameExtractor extractor(movie, kGuarded);
                const QImage picture = extractor.CurrentPicture(movie);
                if (size.width() < 2 || size.height() < 2) {
                    EXPECT_TRUE(picture.isNull());
                    continue;
                }
                ASSERT_EQ(picture.size(), size);
                ASSERT_EQ(picture.format(), QImage::Format_RGB888);
                EXPECT_EQ(quintptr(picture.constBits()) % cRTSPFrameExtractor::kAlignment, 0u);
                const int roomy = size.width() * 3 + 512;
                const std::vector<uint8_t> expected = reference(*movie.picture, roomy);
                for (int y = 0; y < size.height(); ++y)
                    ASSERT_EQ(std::memcmp(picture.constScanLine(y), expected.data() + size_t(y) * roomy,
                                          size_t(size.width()) * 3),
                              0)
                        << "row " << y;
                // A second picture while the first is held gets a block of its own; the first keeps its pixels.
                const QImage second = extractor.CurrentPicture(movie);
                EXPECT_NE(second.constBits(), picture.constBits());
                EXPECT_EQ(second, picture);
                // Packed rows (the export's) where they take whole blocks: the same pixels, written no
                // further than the spare bytes after the last row.
                const int packed = size.width() * 3;
                if (cRTSPFrameExtractor::RowsFit(size.width(), packed)) {
                    const size_t bytes = size_t(packed) * size_t(size.height());
                    uint8_t* rows = GuardPage::Allocate(bytes + cRTSPFrameExtractor::kSpareAfterRows);
                    ASSERT_TRUE(rows);
                    const auto release = qScopeGuard([&] { GuardPage::Release(rows); });
                    ASSERT_TRUE(extractor.Convert(*movie.picture, rows, packed));
                    for (int y = 0; y < size.height(); ++y)
                        ASSERT_EQ(std::memcmp(rows + size_t(y) * packed, picture.constScanLine(y), size_t(packed)), 0)
                            << "packed row " << y;
                }
            }
            EXPECT_EQ(GuardPage::Outstanding(), 0u);
        }
    }
}

TEST(RTSPFrameExtractor, RGBARowsAreTheWholePicturesPixelsWhateverItsBands)
{
    // From 1920 x 1080 on, a picture is converted in bands (a converter writes whole blocks past a row's
    // width: never into the next band's first row); odd sizes and formats without the fast converter are
    // converted whole.
    const QSize sizes[] = {{17, 9}, {640, 480}, {1920, 1080}, {1922, 1082}, {1921, 1081}, {3840, 2160}};
    for (const AVPixelFormat format : kFormats) {
        for (const QSize size : sizes) {
            SCOPED_TRACE(testing::Message() << av_get_pix_fmt_name(format) << " " << size.width() << " x "
                                            << size.height());
            const FFmpeg::FramePtr frame = MakeDecodedPicture(format, size.width(), size.height());
            ASSERT_TRUE(frame);
            const int pitch = cRTSPFrameExtractor::RGBAPitchFor(size.width());
            ASSERT_TRUE(cRTSPFrameExtractor::RGBARowsFit(size.width(), pitch));
            ASSERT_FALSE(cRTSPFrameExtractor::RGBARowsFit(size.width(), size.width() * 4 - 4));
            uint8_t* rows = GuardPage::Allocate(size_t(pitch) * size_t(size.height()) + cRTSPFrameExtractor::kSpareAfterRows);
            ASSERT_TRUE(rows);
            const auto release = qScopeGuard([&] { GuardPage::Release(rows); });
            ASSERT_TRUE(cRTSPFrameExtractor::ConvertRGBA(*frame, rows, pitch));
            const int roomy = size.width() * 4 + 512;
            const std::vector<uint8_t> expected = reference(*frame, roomy, AV_PIX_FMT_RGBA);
            for (int y = 0; y < size.height(); ++y)
                ASSERT_EQ(std::memcmp(rows + size_t(y) * pitch, expected.data() + size_t(y) * roomy, size_t(size.width()) * 4), 0)
                    << "row " << y;
            for (const int y : {0, size.height() / 2, size.height() - 1})
                EXPECT_EQ(rows[size_t(y) * pitch + size_t(size.width() - 1) * 4 + 3], 255) << "opaque, row " << y;
        }
    }
    EXPECT_EQ(GuardPage::Outstanding(), 0u);
}


TEST(RTSPFrameExtractor, CamerasOfDifferentSizesTakingTurnsKeepTheirScalers)
{
    struct Camera
    {
        FFmpeg::FramePtr frame;
        std::vector<uint8_t> rows;
    };
    std::vector<Camera> cameras;
    for (const auto& [format, size] : {std::pair{AV_PIX_FMT_YUV420P, QSize(1920, 1080)},
                                       std::pair{AV_PIX_FMT_YUV420P, QSize(1280, 720)},
                                       std::pair{AV_PIX_FMT_YUVJ420P, QSize(1280, 720)}}) {
        Camera camera{MakeDecodedPicture(format, size.width(), size.height()), {}};
        ASSERT_TRUE(camera.frame);
        camera.rows.resize(size_t(cRTSPFrameExtractor::RGBAPitchFor(size.width())) * size_t(size.height())
                           + cRTSPFrameExtractor::kSpareAfterRows);
        cameras.push_back(std::move(camera));
    }
    // Their frames in turn, as packed RGB (the plain pictures) and as RGBA rows of a size converted whole.
    const auto round = [&] {
        for (Camera& camera : cameras) {
            const int width = camera.frame->width;
            ASSERT_TRUE(cRTSPFrameExtractor::Convert(*camera.frame, camera.rows.data(), width * 3));
            if (width < 1920)
                ASSERT_TRUE(cRTSPFrameExtractor::ConvertRGBA(*camera.frame, camera.rows.data(),
                                                             cRTSPFrameExtractor::RGBAPitchFor(width)));
        }
    };
    round();
    const int64_t built = Fixtures::ScalerBuilds();
    for (int i = 0; i < 3; ++i)
        round();
    EXPECT_EQ(Fixtures::ScalerBuilds(), built) << "a scaler was built again for a camera taking its turn";
}

namespace {

// Guarded blocks, counted as they are made.
std::atomic<int> gBlocksMade{0};
uint8_t* countedAllocate(size_t bytes)
{
    ++gBlocksMade;
    return GuardPage::Allocate(bytes);
}
const cRTSPFrameExtractor::Memory kCounted{&countedAllocate, &GuardPage::Release};

} // namespace

// Idleness is counted in ticks: a camera that makes a picture at every tick keeps reusing its blocks however
// long its tick (the frame-rate popup's shortest, 200 ms, and longest, 4 s), and its free blocks go back after
// a few ticks without a picture however short they are.
TEST(RTSPFrameExtractor, FreePictureBlocksGoBackAfterAFewTicksWithoutAPictureWhateverTheTicksPeriod)
{
    for (const int periodMs : {200, 4000}) {
        SCOPED_TRACE(periodMs);
        FakeMovie movie;
        movie.picture = MakeDecodedPicture(AV_PIX_FMT_YUV420P, 64, 48);
        const size_t before = GuardPage::Outstanding();
        cRTSPFrameExtractor extractor(movie, kCounted);
        {
            // A burst of pictures held at once (a spell's plain pictures, say): their blocks come back free.
            std::vector<QImage> held;
            for (int i = 0; i < 3; ++i)
                held.push_back(extractor.CurrentPicture(movie));
        }
        ASSERT_EQ(GuardPage::Outstanding(), before + 3);
        const int made = gBlocksMade;
        // Ticks that each make a picture, a period apart.
        for (int tick = 0; tick < 3; ++tick) {
            if (tick > 0)
                QThread::msleep(periodMs);
            extractor.Tick();
            ASSERT_TRUE(extractor.Hold(movie));
            EXPECT_FALSE(extractor.CurrentPicture(movie).isNull());
        }
        EXPECT_EQ(gBlocksMade, made) << "a block was made again for a camera making a picture at every tick";
        EXPECT_EQ(GuardPage::Outstanding(), before + 3);
        // Ticks that make none: the free blocks stay for a few, then go back.
        for (int tick = 1; tick < cRTSPFrameExtractor::kIdleTicks; ++tick)
            extractor.Tick();
        EXPECT_EQ(GuardPage::Outstanding(), before + 3);
        extractor.Tick();
        EXPECT_EQ(GuardPage::Outstanding(), before);
    }
}
