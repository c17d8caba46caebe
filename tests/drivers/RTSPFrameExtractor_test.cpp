// The RTSP frame extractor's conversion: every camera size and decoded pixel format lands in its picture
// and nowhere else (a guard page after each output picture stops any write past it), with the same pixels
// libswscale gives in a roomy buffer; pictures below 2 x 2 are refused.
#include "RTSPHarness.h"

#include "drivers/rtsp/RTSPFrameExtractor.h"
#include "fixtures/GuardPage.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <vector>

namespace {

// The same conversion into a buffer with room to spare everywhere.
std::vector<uint8_t> reference(const AVFrame& frame, int stride)
{
    const bool full = frame.format == AV_PIX_FMT_YUVJ420P;
    SwsContext* scaler = sws_getContext(frame.width, frame.height, AVPixelFormat(frame.format), frame.width,
                                        frame.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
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

} // namespace

TEST(RTSPFrameExtractor, EverySizeAndFormatIsConvertedWithinItsPicture)
{
    const QSize sizes[] = {{1, 2}, {2, 1}, {2, 2}, {17, 9}, {650, 490}, {1270, 714}, {1920, 1080}};
    const AVPixelFormat formats[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                                     AV_PIX_FMT_YUV444P, AV_PIX_FMT_GRAY8,    AV_PIX_FMT_NV12};
    for (const AVPixelFormat format : formats) {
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
            }
            EXPECT_EQ(GuardPage::Outstanding(), 0u);
        }
    }
}
