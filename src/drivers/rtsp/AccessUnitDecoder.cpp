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

bool cAccessUnitDecoder::reopen(int threads)
{
    if (!open(threads))
        return false;
    // A new decoder knows none of the sets the stream sent before.
    if (!sets_.empty())
        send(sets_.data(), sets_.size(), -1);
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

RandomAccess::Unit cAccessUnitDecoder::look(const Unit& unit) const
{
    if (codecId_ != AV_CODEC_ID_H264 && codecId_ != AV_CODEC_ID_HEVC) {
        RandomAccess::Unit picture; // every JPEG stands alone
        picture.slices = picture.idr = true;
        return picture;
    }
    const bool h264 = codecId_ == AV_CODEC_ID_H264;
    // Slice types are read only where a picture of I slices may end an outage.
    return RandomAccess::Read(h264 ? RandomAccess::Codec::H264 : RandomAccess::Codec::H265, unit.data, unit.size,
                              h264 && broken_ && !sawMarks_);
}

bool cAccessUnitDecoder::startsDecoding(const RandomAccess::Unit& look) const
{
    // Parameter sets alone never make a unit one to start from.
    return look.slices && (look.idr || look.irap || look.recoveryFrames >= 0 || look.intraOnly);
}

bool cAccessUnitDecoder::send(const uint8_t* data, size_t size, int64_t tag)
{
    FFmpeg::PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), int(size)) < 0)
        return false;
    std::memcpy(packet->data, data, size);
    packet->pts = tag;
    const int sent = avcodec_send_packet(context_.get(), packet.get());
    return sent >= 0 || sent == AVERROR(EAGAIN);
}

void cAccessUnitDecoder::keepSets(const Unit& unit, const RandomAccess::Unit& look)
{
    constexpr size_t kLargestSets = 64 * 1024;
    size_t bytes = 0;
    for (int i = 0; i < look.setCount; ++i)
        bytes += look.sets[i].second;
    if (bytes == 0 || bytes > kLargestSets)
        return;
    sets_.clear();
    for (int i = 0; i < look.setCount; ++i)
        sets_.insert(sets_.end(), unit.data + look.sets[i].first, unit.data + look.sets[i].first + look.sets[i].second);
}

bool cAccessUnitDecoder::Decode(const Unit& unit, const std::function<void(AVFrame*)>& picture)
{
    if (!context_ || unit.size == 0 || unit.size > size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return false;
    const bool first = !started_;
    started_ = true;
    const int64_t tag = next_++;
    const RandomAccess::Unit seen = look(unit);
    const bool key = startsDecoding(seen);
    if (seen.idr || seen.recoveryFrames >= 0)
        sawMarks_ = true;
    // A unit after a gap may be cut short: it is never decoded, and the decoder forgets what the lost packets
    // would have told it, and the pictures it holds back. The stream's first unit comes after no gap of its own.
    // A JPEG stands alone and owes nothing to the lost packets: the picture rule judged it whole before it came.
    const bool standsAlone = codecId_ != AV_CODEC_ID_H264 && codecId_ != AV_CODEC_ID_HEVC;
    if ((unit.discont && !first && !standsAlone) || unit.corrupt) {
        const bool asked = loss();
        avcodec_flush_buffers(context_.get());
        skipRASL_ = false;
        // A key picture cut short (maybe the one asked for, hit by another loss) is asked for again: the
        // next one may be far. The depayloader drops a slice it lost a piece of, so a unit left with the
        // parameter sets that come with key pictures is taken for one: a request too many costs little.
        return asked || key || seen.parameterSets;
    }
    keepSets(unit, seen);
    // A stream whose first unit is none to start from is asked for one at once, as after a loss.
    bool asked = first && !key;
    const bool sliced = codec_->capabilities & AV_CODEC_CAP_SLICE_THREADS;
    if (broken_) {
        if (!key) {
            // Nothing of it could be shown: the decoder takes only its parameter sets.
            if (seen.parameterSets && !sets_.empty())
                send(sets_.data(), sets_.size(), -1);
            return asked;
        }
        // Decoding starts here, afresh: no picture decoded before comes out after it.
        if (sliced && wantedThreads_ != threads_) {
            if (!reopen(wantedThreads_))
                return loss() || asked;
        } else {
            avcodec_flush_buffers(context_.get());
        }
        broken_ = false;
        // A recovery point's pictures are whole once its count has passed.
        showFrom_ = seen.idr || seen.irap || seen.recoveryFrames < 0 ? tag : tag + seen.recoveryFrames;
        // Pictures led by a CRA or BLA that began decoding refer to pictures before it: they are dropped.
        skipRASL_ = seen.cra;
    } else {
        if (seen.irap)
            skipRASL_ = false;
        // New slice threads are taken where nothing before is needed.
        if (seen.idr && sliced && wantedThreads_ != threads_) {
            drain(picture);
            if (!reopen(wantedThreads_))
                return loss() || asked;
        }
    }
    if (skipRASL_ && seen.rasl)
        return asked;
    tags_[size_t(tag) % kTags] = {tag, unit.pts};
    if (!send(unit.data, unit.size, tag)) {
        asked = loss() || asked;
        // A decoder that refused a key picture is made anew; else it forgets the stream up to here.
        if (key)
            reopen(threads_);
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
        const int64_t tag = frame_->pts;
        const bool known = tag >= 0 && tags_[size_t(tag) % kTags].tag == tag;
        frame_->pts = known ? tags_[size_t(tag) % kTags].pts : AV_NOPTS_VALUE;
        // Pictures of units from before decoding started never go out: the decoder held them back or
        // concealed them.
        const bool since = known && tag >= showFrom_;
        const bool damaged = (frame_->flags & AV_FRAME_FLAG_CORRUPT) || frame_->decode_error_flags != 0;
        if (damaged && since)
            asked = loss() || asked;
        if (!damaged && since && !broken_) {
            if (codec_->capabilities & AV_CODEC_CAP_SLICE_THREADS)
                wantedThreads_ = ThreadsFor(frame_->width, frame_->height);
            picture(frame_.get());
        }
        av_frame_unref(frame_.get());
    }
    return asked;
}
