#include "drivers/rtsp/RTSPFrameExtractor.h"

#include "base/Exceptions.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/rtsp/RTSPMovie.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstdlib>

namespace {

bool fullRange(const AVFrame& frame)
{
    switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
        return true;
    default:
        return frame.color_range == AVCOL_RANGE_JPEG;
    }
}

int matrixOf(const AVFrame& frame)
{
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    default:
        return SWS_CS_DEFAULT;
    }
}

uint8_t* alignedAllocate(size_t bytes)
{
    return static_cast<uint8_t*>(std::aligned_alloc(cRTSPFrameExtractor::kAlignment, bytes));
}

void alignedRelease(void* block)
{
    std::free(block);
}

} // namespace

cRTSPFrameExtractor::cRTSPFrameExtractor(const cRTSPMovie& movie) : cRTSPFrameExtractor(movie, Memory{})
{
}

cRTSPFrameExtractor::cRTSPFrameExtractor(const cRTSPMovie& movie, Memory memory) : memory_(memory)
{
    if (!memory_.allocate || !memory_.release)
        memory_ = {&alignedAllocate, &alignedRelease};
    const FFmpeg::FramePtr frame = movie.NewestFrame();
    if (!frame)
        throw RuntimeException(QStringLiteral("no picture to extract from"));
    if (!sws_isSupportedInput(AVPixelFormat(frame->format)))
        throw RuntimeException(QStringLiteral("pictures in an unsupported pixel format"));
}

int cRTSPFrameExtractor::StrideFor(int width)
{
    // Aligned for the converters' wide stores, with a block's worth to spare after every row.
    const int align = int(kAlignment);
    return (width * 3 + align - 1) / align * align + align;
}

size_t cRTSPFrameExtractor::BytesFor(int width, int height)
{
    // One spare row after the picture takes what the last row runs over.
    return size_t(StrideFor(width)) * size_t(height + 1);
}

QImage& cRTSPFrameExtractor::outputFor(int width, int height)
{
    // A picture nobody else holds any more is written again; otherwise the oldest slot gets a new one.
    for (QImage& output : outputs_)
        if (output.width() == width && output.height() == height && output.isDetached())
            return output;
    QImage& slot = outputs_[nextOutput_];
    nextOutput_ = (nextOutput_ + 1) % outputs_.size();
    slot = QImage();
    if (uint8_t* block = memory_.allocate(BytesFor(width, height)))
        slot = QImage(block, width, height, StrideFor(width), QImage::Format_RGB888, memory_.release, block);
    return slot;
}

FFmpeg::FramePtr cRTSPFrameExtractor::Convertible(const cRTSPMovie& movie)
{
    FFmpeg::FramePtr frame = movie.NewestFrame();
    if (!frame || frame->width < 2 || frame->height < 2
        || qint64(frame->width) * frame->height > cJPEGCodec::kMaxPixels)
        return nullptr;
    return frame;
}

bool cRTSPFrameExtractor::Convert(const AVFrame& frame, uint8_t* rows, int pitch)
{
    const auto format = AVPixelFormat(frame.format);
    SwsContext* scaler = sws_getCachedContext(scaler_.release(), frame.width, frame.height, format, frame.width,
                                              frame.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    scaler_.reset(scaler);
    if (!scaler_)
        return false;
    const std::array<int, 5> key{frame.width, frame.height, int(format), matrixOf(frame), fullRange(frame) ? 1 : 0};
    if (key != colorKey_) {
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(matrixOf(frame)), fullRange(frame) ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        colorKey_ = key;
    }
    uint8_t* planes[4] = {rows, nullptr, nullptr, nullptr};
    const int strides[4] = {pitch, 0, 0, 0};
    return sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) == frame.height;
}

QImage cRTSPFrameExtractor::CurrentPicture(const cRTSPMovie& movie)
{
    const FFmpeg::FramePtr frame = Convertible(movie);
    if (!frame)
        return {};
    QImage& output = outputFor(frame->width, frame->height);
    if (output.isNull() || !Convert(*frame, output.bits(), int(output.bytesPerLine())))
        return {};
    return output;
}
