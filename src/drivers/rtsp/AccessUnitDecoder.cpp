#include "drivers/rtsp/AccessUnitDecoder.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <cstring>

cAccessUnitDecoder::cAccessUnitDecoder(AVCodecID codec, void* logOpaque)
    : codecId_(codec), logOpaque_(logOpaque), codec_(avcodec_find_decoder(codec)), frame_(av_frame_alloc())
{
    if (codec_ && frame_)
        open(1);
}

int cAccessUnitDecoder::ThreadsFor(int width, int height)
{
    constexpr int64_t kPixelsPerThread = 1920 * 1088;
    if (width <= 0 || height <= 0)
        return 1;
    const int64_t wanted = (int64_t(width) * height + kPixelsPerThread - 1) / kPixelsPerThread;
    return int(std::clamp<int64_t>(wanted, 1, std::max(1, av_cpu_count())));
}

bool cAccessUnitDecoder::open(int threads)
{
    context_.reset(avcodec_alloc_context3(codec_));
    if (!context_)
        return false;
    context_->opaque = logOpaque_; // its slice threads log too
    // Slice threads only: frame threads would hold each picture back by a frame per thread. Pictures the
    // decoder knows damaged are never given out.
    context_->thread_count = threads;
    context_->thread_type = FF_THREAD_SLICE;
    context_->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
    if (avcodec_open2(context_.get(), codec_, nullptr) < 0) {
        context_.reset();
        return false;
    }
    threads_ = threads;
    return true;
}

bool cAccessUnitDecoder::loss()
{
    const bool wasWhole = !broken_;
    broken_ = true;
    damaged_ = true;
    return wasWhole;
}

void cAccessUnitDecoder::drain(const std::function<void(AVFrame*)>& picture)
{
    // The pictures the old decoder still holds back for their order go out before it goes.
    if (avcodec_send_packet(context_.get(), nullptr) == 0)
        receive(picture);
}

bool cAccessUnitDecoder::Decode(const Unit& unit, const std::function<void(AVFrame*)>& picture)
{
    if (!context_ || unit.size == 0 || unit.size > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return false;
    const bool first = !started_;
    started_ = true;
    // A unit after a gap may be cut short: it is never decoded, and the decoder forgets what the lost packets
    // would have told it. The stream's first unit comes after no gap of its own.
    if ((unit.discont && !first) || unit.corrupt) {
        const bool asked = loss();
        avcodec_flush_buffers(context_.get());
        // A key picture cut short (maybe the one asked for, hit by another loss) is asked for again: the
        // next one may be far.
        return asked || !unit.delta;
    }
    // A stream joined inside a key picture lacks its first slices: the decoder refuses it or flags it damaged.
    bool asked = first && unit.delta; // joined between key pictures
    if (!unit.delta) {
        const bool sliced = codec_->capabilities & AV_CODEC_CAP_SLICE_THREADS;
        if (sliced && wantedThreads_ != threads_) {
            if (!broken_)
                drain(picture);
            if (!open(wantedThreads_))
                return loss();
        }
        broken_ = false; // a key picture, come whole
    }
    FFmpeg::PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), int(unit.size)) < 0)
        return loss() || asked;
    std::memcpy(packet->data, unit.data, unit.size);
    packet->pts = unit.pts;
    const int sent = avcodec_send_packet(context_.get(), packet.get());
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        asked = loss() || asked;
        // A decoder that refused a key picture is made anew; else it forgets the stream up to here.
        if (!unit.delta)
            open(threads_);
        else
            avcodec_flush_buffers(context_.get());
        return asked;
    }
    return receive(picture) || asked;
}

bool cAccessUnitDecoder::receive(const std::function<void(AVFrame*)>& picture)
{
    bool asked = false;
    while (context_ && avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
        const bool damaged = (frame_->flags & AV_FRAME_FLAG_CORRUPT) || frame_->decode_error_flags != 0;
        if (damaged) {
            asked = loss() || asked;
        } else if (broken_ && frame_->key_frame) {
            // A recovery point the depayloader did not know for a key picture: every unit since the last
            // gap came whole.
            broken_ = false;
        }
        if (!damaged && !broken_) {
            if (codec_->capabilities & AV_CODEC_CAP_SLICE_THREADS)
                wantedThreads_ = ThreadsFor(frame_->width, frame_->height);
            picture(frame_.get());
        }
        av_frame_unref(frame_.get());
    }
    return asked;
}
