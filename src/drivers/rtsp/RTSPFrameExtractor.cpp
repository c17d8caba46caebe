#include "drivers/rtsp/RTSPFrameExtractor.h"

#include "base/Exceptions.h"
#include "base/WorkerThreads.h"
#include "drivers/common/JPEGCodec.h"
#include "drivers/common/SharedFrameExport.h"
#include "drivers/rtsp/RTSPMovie.h"

extern "C" {
#include <libavutil/pixdesc.h>
}


#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

// Each thread converts with scalers of its own, one for each of the last few kinds of conversion it made:
// cameras of different sizes take turns on the same threads, and a scaler is costly to build.
class Scalers
{
public:
    static constexpr size_t kKept = 8;

    // A scaler converting pictures of the frame's size and colours into `to`; null when none can be made.
    SwsContext* For(const AVFrame& frame, AVPixelFormat to, int height)
    {
        const std::array<int, 7> key{frame.width, height, frame.format, int(to), matrixOf(frame),
                                     fullRange(frame) ? 1 : 0, 0};
        auto found = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.key == key; });
        if (found == kept_.end()) {
            if (kept_.size() == kKept)
                kept_.pop_back(); // the least lately used
            FFmpeg::ScaleContextPtr context(sws_getContext(frame.width, height, AVPixelFormat(frame.format),
                                                           frame.width, height, to, SWS_BILINEAR, nullptr, nullptr,
                                                           nullptr));
            if (!context)
                return nullptr;
            sws_setColorspaceDetails(context.get(), sws_getCoefficients(matrixOf(frame)), fullRange(frame) ? 1 : 0,
                                     sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
            kept_.insert(kept_.begin(), Kept{key, std::move(context)});
        } else if (found != kept_.begin()) {
            std::rotate(kept_.begin(), found, found + 1);
        }
        return kept_.front().context.get();
    }

private:
    struct Kept
    {
        std::array<int, 7> key; // size, formats, matrix and range
        FFmpeg::ScaleContextPtr context;
    };
    std::vector<Kept> kept_; // the latest used first
};

// Rows first to first + count of the frame converted into `to`, the rows of that band at `rows`.
bool ConvertBand(const AVFrame& frame, AVPixelFormat to, int first, int count, uint8_t* rows, int pitch)
{
    thread_local Scalers scalers;
    SwsContext* context = scalers.For(frame, to, count);
    if (!context)
        return false;
    // The band is given to its scaler as a picture of its own: its planes from its first row on.
    const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    const uint8_t* planes[4] = {};
    for (int i = 0; i < 4 && frame.data[i]; ++i) {
        const bool chroma = described && (i == 1 || i == 2) && !(described->flags & AV_PIX_FMT_FLAG_PAL);
        const int y = chroma ? first >> described->log2_chroma_h : first;
        planes[i] = frame.data[i] + ptrdiff_t(y) * frame.linesize[i];
    }
    uint8_t* out[4] = {rows, nullptr, nullptr, nullptr};
    const int strides[4] = {pitch, 0, 0, 0};
    return sws_scale(context, planes, frame.linesize, 0, count, out, strides) == count;
}

// The threads that convert the bands of a large picture beside its caller, kept for the program's life.
cWorkerThreads& bandWorkers()
{
    static cWorkerThreads pool(int(cRTSPFrameExtractor::kBands) - 1, "picture bands");
    return pool;
}

// What a decoded picture holds: its buffers (they stay the decoder's until let go).
uint64_t decodedBytes(const AVFrame& frame)
{
    uint64_t bytes = 0;
    for (const AVBufferRef* buffer : frame.buf)
        if (buffer)
            bytes += buffer->size;
    for (int i = 0; i < frame.nb_extended_buf; ++i)
        bytes += frame.extended_buf[i]->size;
    return bytes;
}

} // namespace

// Output blocks of the latest size, handed out as pictures and taken back (any thread) once a picture's last
// holder lets it go; a few are kept free for the next pictures while pictures are being made. It goes with its
// extractor's last picture.
struct cRTSPFrameExtractor::Pool : std::enable_shared_from_this<Pool>
{
    static constexpr size_t kKeptFree = 4;

    explicit Pool(Memory memory) : memory(memory) {}
    ~Pool()
    {
        for (uint8_t* block : free)
            memory.release(block);
    }

    struct Lease
    {
        std::shared_ptr<Pool> pool;
        uint8_t* block;
        int width, height;
    };

    static void giveBack(void* info)
    {
        const std::unique_ptr<Lease> lease(static_cast<Lease*>(info)); // may hold the pool's last reference
        Pool& pool = *lease->pool;
        {
            const std::lock_guard hold(pool.lock);
            if (lease->width == pool.width && lease->height == pool.height && pool.free.size() < kKeptFree
                && !pool.idle()) {
                pool.free.push_back(lease->block);
                return;
            }
        }
        pool.memory.release(lease->block);
    }

    // A picture of the size, on a free block when there is one; null when none can be had.
    QImage take(int w, int h)
    {
        uint8_t* block = nullptr;
        std::vector<uint8_t*> stale;
        {
            const std::lock_guard hold(lock);
            ticksWithoutPicture = 0;
            if (w != width || h != height) {
                stale.swap(free);
                width = w;
                height = h;
            } else if (!free.empty()) {
                block = free.back();
                free.pop_back();
            }
        }
        for (uint8_t* old : stale)
            memory.release(old);
        if (!block)
            block = memory.allocate(BytesFor(w, h));
        if (!block)
            return {};
        return QImage(block, w, h, StrideFor(w), QImage::Format_RGB888, &giveBack,
                      new Lease{shared_from_this(), block, w, h});
    }

    // The frame converted into a picture of the pool's.
    QImage picture(const AVFrame& frame)
    {
        QImage output = take(frame.width, frame.height);
        if (output.isNull() || !Convert(frame, output.bits(), int(output.bytesPerLine())))
            return {};
        return output;
    }

    // No picture was taken lately: a camera whose frames stopped needing pictures (an adjusted one back from its
    // plain-picture spell, whose frames go straight to the helper) keeps no block for them. Under lock.
    bool idle() const { return ticksWithoutPicture >= cRTSPFrameExtractor::kIdleTicks; }

    // A tick: the free blocks go back once idle.
    void tick()
    {
        std::vector<uint8_t*> stale;
        {
            const std::lock_guard hold(lock);
            ticksWithoutPicture = std::min(ticksWithoutPicture + 1, cRTSPFrameExtractor::kIdleTicks);
            if (free.empty() || !idle())
                return;
            stale.swap(free);
        }
        for (uint8_t* old : stale)
            memory.release(old);
    }

    const Memory memory;
    std::mutex lock;
    int width = 0, height = 0;
    std::vector<uint8_t*> free;
    int ticksWithoutPicture = 0;
};

namespace {

class HeldPicture final : public cHeldFrame
{
public:
    HeldPicture(FFmpeg::FramePtr frame, std::shared_ptr<cRTSPFrameExtractor::Pool> pool)
        : cHeldFrame(QSize(frame->width, frame->height),
                     decodedBytes(*frame) + cRTSPFrameExtractor::BytesFor(frame->width, frame->height)),
          frame_(std::move(frame)), pool_(std::move(pool))
    {
    }

protected:
    QImage convert() override
    {
        const FFmpeg::FramePtr frame = std::move(frame_);
        return pool_->picture(*frame);
    }
    std::optional<bool> packRows(unsigned char* area) override
    {
        // Rows of whole 8-pixel blocks take the converter's output straight.
        const int pitch = frame_->width * 3;
        if (!cRTSPFrameExtractor::RowsFit(frame_->width, pitch))
            return std::nullopt;
        static_assert(cSharedFrameExport::kSpareAfterPixels >= qint64(cRTSPFrameExtractor::kSpareAfterRows));
        return cRTSPFrameExtractor::Convert(*frame_, area, pitch);
    }
    std::optional<bool> packRGBA(unsigned char* rows, int pitch) override
    {
        if (!cRTSPFrameExtractor::RGBARowsFit(frame_->width, pitch))
            return std::nullopt;
        static_assert(cHeldFrame::kSpareAfterRGBARows >= int(cRTSPFrameExtractor::kSpareAfterRows));
        return cRTSPFrameExtractor::ConvertRGBA(*frame_, rows, pitch);
    }

private:
    FFmpeg::FramePtr frame_;
    std::shared_ptr<cRTSPFrameExtractor::Pool> pool_;
};

} // namespace

cRTSPFrameExtractor::cRTSPFrameExtractor(const cRTSPMovie& movie) : cRTSPFrameExtractor(movie, Memory{})
{
}

cRTSPFrameExtractor::cRTSPFrameExtractor(const cRTSPMovie& movie, Memory memory)
{
    if (!memory.allocate || !memory.release)
        memory = {&alignedAllocate, &alignedRelease};
    pool_ = std::make_shared<Pool>(memory);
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

FFmpeg::FramePtr cRTSPFrameExtractor::Convertible(const cRTSPMovie& movie)
{
    FFmpeg::FramePtr frame = movie.NewestFrame();
    if (!frame || cJPEGCodec::SizeRefusal(frame->width, frame->height) != cJPEGCodec::Refusal::None)
        return nullptr;
    return frame;
}

bool cRTSPFrameExtractor::Convert(const AVFrame& frame, uint8_t* rows, int pitch)
{
    return ConvertBand(frame, AV_PIX_FMT_RGB24, 0, frame.height, rows, pitch);
}

bool cRTSPFrameExtractor::ConvertRGBA(const AVFrame& frame, uint8_t* rows, int pitch)
{
    // Bands of whole chroma rows, an even number of rows each (libswscale's fast converters want that).
    const AVPixFmtDescriptor* described = av_pix_fmt_desc_get(AVPixelFormat(frame.format));
    if (!described)
        return false;
    // Only where a band's rows come out as they do from the whole picture: libswscale's fast converter (which
    // takes no neighbouring chroma row) serves these formats at even heights, and its general one shares no
    // chroma row between rows only without vertical subsampling.
    const auto format = AVPixelFormat(frame.format);
    const bool fast = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUV422P
                      || format == AV_PIX_FMT_YUVJ422P;
    const bool bandable = fast ? frame.height % 2 == 0 : described->log2_chroma_h == 0;
    const int align = std::max(2, 1 << described->log2_chroma_h);
    const int bands = bandable && int64_t(frame.width) * frame.height >= kBandsFromPixels ? int(kBands) : 1;
    const int bandRows = (frame.height + bands - 1) / bands / align * align;
    if (bands == 1 || bandRows < align)
        return ConvertBand(frame, AV_PIX_FMT_RGBA, 0, frame.height, rows, pitch);
    // The caller converts the last band while the workers convert the others.
    struct Done
    {
        std::mutex lock;
        std::condition_variable all;
        int left = 0;
        bool failed = false;
    } done;
    done.left = bands - 1;
    for (int band = 0; band + 1 < bands; ++band) {
        const int first = band * bandRows;
        bandWorkers().Post([&frame, &done, first, bandRows, rows, pitch] {
            const bool ok = ConvertBand(frame, AV_PIX_FMT_RGBA, first, bandRows, rows + ptrdiff_t(first) * pitch, pitch);
            const std::lock_guard hold(done.lock);
            done.failed |= !ok;
            if (--done.left == 0)
                done.all.notify_one();
        });
    }
    const int last = (bands - 1) * bandRows;
    const bool ok = ConvertBand(frame, AV_PIX_FMT_RGBA, last, frame.height - last, rows + ptrdiff_t(last) * pitch, pitch);
    std::unique_lock hold(done.lock);
    done.all.wait(hold, [&] { return done.left == 0; });
    return ok && !done.failed;
}

QImage cRTSPFrameExtractor::CurrentPicture(const cRTSPMovie& movie)
{
    const FFmpeg::FramePtr frame = Convertible(movie);
    return frame ? pool_->picture(*frame) : QImage();
}

void cRTSPFrameExtractor::Tick()
{
    pool_->tick();
}

std::shared_ptr<cHeldFrame> cRTSPFrameExtractor::Hold(const cRTSPMovie& movie)
{
    FFmpeg::FramePtr frame = Convertible(movie);
    if (!frame)
        return nullptr;
    return std::make_shared<HeldPicture>(std::move(frame), pool_);
}
