// Feeds decoded pictures of any size, pixel format, colour matrix and range, with the input's bytes as
// their pixels, to the RTSP frame extractor. Every output picture ends right before an inaccessible page:
// libswscale's writes are invisible to the sanitizers, the page is not.
// Run: build/fuzz/fuzz/fuzz_rtsp_picture -close_fd_mask=2 fuzz/corpus/rtsp_picture
#include "drivers/rtsp/RTSPFrameExtractor.h"
#include "drivers/rtsp/RTSPMovie.h"
#include "fixtures/GuardPage.h"

#include <QByteArray>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <cstdint>
#include <cstdlib>

namespace {

// The pixel formats a camera's decoder hands out (H.264, H.265, MJPEG, MPEG-4), and a few more.
const AVPixelFormat kFormats[] = {
    AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUVJ420P,    AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUVJ422P,
    AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUVJ444P,    AV_PIX_FMT_YUV440P,     AV_PIX_FMT_YUVJ440P,
    AV_PIX_FMT_GRAY8,       AV_PIX_FMT_NV12,        AV_PIX_FMT_NV21,        AV_PIX_FMT_YUV420P10LE,
    AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_P010LE,      AV_PIX_FMT_YUVA420P,
    AV_PIX_FMT_YUYV422,     AV_PIX_FMT_UYVY422,     AV_PIX_FMT_RGB24,       AV_PIX_FMT_BGR24,
    AV_PIX_FMT_BGR0,        AV_PIX_FMT_YUV411P,     AV_PIX_FMT_YUV410P,     AV_PIX_FMT_GRAY10LE,
};

const AVColorSpace kMatrices[] = {AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_BT709, AVCOL_SPC_BT470BG, AVCOL_SPC_BT2020_NCL};

class OneFrameMovie : public cRTSPMovie
{
public:
    int LoadState() const override { return kLoadStateComplete; }
    bool HasFrame() const override { return true; }
    void autoplay() override {}
    void stop() override {}
    FFmpeg::FramePtr NewestFrame() const override { return FFmpeg::FramePtr(av_frame_clone(frame.get())); }
    std::chrono::steady_clock::time_point NewestFrameAt() const override { return std::chrono::steady_clock::now(); }
    QString ErrorDescription() const override { return {}; }

    FFmpeg::FramePtr frame{av_frame_alloc()};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    if (size < 6)
        return 0;
    // Widths up to 2047 cover every remainder of the converters' blocks; heights stay small for speed.
    const int width = (data[0] | (data[1] << 8)) & 0x7FF;
    const int height = data[2] & 0x7F;
    const AVPixelFormat format = kFormats[data[3] % std::size(kFormats)];
    const AVColorSpace matrix = kMatrices[data[4] & 3];
    const bool full = data[4] & 4;
    data += 5;
    size -= 5;

    OneFrameMovie movie;
    AVFrame* frame = movie.frame.get();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->colorspace = matrix;
    frame->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    if (width == 0 || height == 0 || av_frame_get_buffer(frame, 0) < 0)
        return 0;
    size_t at = 0;
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane]; ++plane)
        for (size_t i = 0; i < frame->buf[plane]->size; ++i, ++at)
            frame->buf[plane]->data[i] = data[at % size];

    try {
        cRTSPFrameExtractor extractor(movie, {&GuardPage::Allocate, &GuardPage::Release});
        const QImage picture = extractor.CurrentPicture(movie);
        if (width < 2 || height < 2) {
            if (!picture.isNull())
                std::abort(); // pictures below 2 x 2 are refused
        } else if (!picture.isNull() && (picture.width() != width || picture.height() != height)) {
            std::abort();
        }
    } catch (const std::exception&) {
        // a format the converter does not take
    }
    if (GuardPage::Outstanding() != 0)
        std::abort();
    return 0;
}
