#include "drivers/rtsp/AccessUnitDecoder.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <cstring>

cAccessUnitDecoder::cAccessUnitDecoder(AVCodecID codec, void* logOpaque)
    : codecId_(codec), logOpaque_(logOpaque), codec_(avcodec_find_decoder(codec)), frame_(av_frame_alloc()),
      stream_(codec == AV_CODEC_ID_HEVC ? RandomAccess::Codec::H265 : RandomAccess::Codec::H264)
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
    // decoder knows damaged are never given out. H.264's decoder holds back all pictures after a start at an
    // I picture that is no IDR or recovery point where the stream keeps more than one reference frame: they
    // come out flagged, and are judged here by what they may refer to.
    context_->thread_count = threads;
    context_->thread_type = FF_THREAD_SLICE;
    if (codecId_ == AV_CODEC_ID_H264)
        context_->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    else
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
    if (wasWhole)
        outageSince_ = clock();
    lastKey_ = {};
    forget();
    return wasWhole;
}

void cAccessUnitDecoder::restart(const std::function<void(AVFrame*)>& picture)
{
    // The old source's pictures the decoder holds back for their order were whole: they go out first. Then the
    // stream is as at its start, save for its parameter sets: waiting for a picture to start from, and no
    // outage of the old source's carried over.
    if (!broken_)
        drain(picture);
    avcodec_flush_buffers(context_.get());
    broken_ = true;
    damaged_ = false;
    outageSince_ = {};
    lastKey_ = {};
    skipRASL_ = false;
    forget();
}

bool cAccessUnitDecoder::ask(bool wanted, bool starts)
{
    if (!wanted)
        return false;
    const Clock::time_point now = clock();
    if (!starts && lastAsk_ != Clock::time_point() && now - lastAsk_ < kAskPeriod)
        return false;
    lastAsk_ = now;
    return true;
}

bool cAccessUnitDecoder::Hopeless() const
{
    // A stream that never gave a picture is the stall rule's: nothing shows that a new session would do better.
    if (!broken_ || !damaged_ || !decoded_ || outageSince_ == Clock::time_point())
        return false;
    const Clock::duration limit = keyInterval_ > Clock::duration() ? 2 * keyInterval_ : Clock::duration(kNoKeyInterval);
    return clock() - outageSince_ > limit;
}

void cAccessUnitDecoder::forget()
{
    previousRef_ = -1;
    counting_ = false;
    whole_.clear();
    read_.clear();
    following_ = false;
    fromIntra_ = false;
}

void cAccessUnitDecoder::begin(const RandomAccess::Unit& look)
{
    forget();
    if (codecId_ == AV_CODEC_ID_H264) {
        // An IDR or a recovery point makes the decoder whole by its own rules; any other I picture leaves
        // references before it in the stream's store, which only enough references decoded since push out.
        counting_ = !look.idr && look.recoveryFrames < 0;
        refsSince_ = 0;
        lastCounted_ = -1;
        longTermSince_ = false;
    } else if (codecId_ == AV_CODEC_ID_HEVC) {
        following_ = look.header;
        startPoc_ = look.poc;
        fromIntra_ = !look.irap;
    }
}

namespace {

bool names(const RandomAccess::Unit& look, int poc)
{
    for (int i = 0; i < look.refCount; ++i) {
        const RandomAccess::Unit::Ref& ref = look.refs[i];
        if (ref.lsbOnly ? ((poc % look.maxPocLsb) + look.maxPocLsb) % look.maxPocLsb == ref.poc : poc == ref.poc)
            return true;
    }
    return false;
}

bool holds(const std::vector<int>& pocs, const RandomAccess::Unit& look, const RandomAccess::Unit::Ref& ref)
{
    return std::any_of(pocs.begin(), pocs.end(), [&](int poc) {
        return ref.lsbOnly ? ((poc % look.maxPocLsb) + look.maxPocLsb) % look.maxPocLsb == ref.poc : poc == ref.poc;
    });
}

} // namespace

cAccessUnitDecoder::Verdict cAccessUnitDecoder::judge(const RandomAccess::Unit& look)
{
    if (codecId_ == AV_CODEC_ID_H264) {
        if (!look.header) {
            // Nothing to follow it by: the decoder's own rules alone, and none of the count.
            previousRef_ = -1;
            return counting_ ? Verdict::Withheld : Verdict::Whole;
        }
        if (look.redundant)
            return Verdict::Whole;
        // A picture's frame_num is the last reference picture's, or the next: any other (where the stream
        // skips none on purpose) tells of reference pictures that never came.
        if (!look.idr && !look.gapsAllowed && previousRef_ >= 0 && look.frameNum != previousRef_
            && look.frameNum != (previousRef_ + 1) % look.maxFrameNum)
            return Verdict::Lost;
        if (look.idr) {
            counting_ = false;
            previousRef_ = 0;
        }
        if (look.reference)
            previousRef_ = look.resetsFrameNum ? 0 : look.frameNum;
        if (!counting_)
            return Verdict::Whole;
        longTermSince_ = longTermSince_ || look.longTerm;
        // Once as many reference frames as the stream keeps were decoded since, none from before is left; a P
        // picture whose lists keep their first order names the newest references first, as many as it takes.
        const bool whole = !longTermSince_
                           && (look.intraOnly || refsSince_ >= look.maxRefFrames
                               || (!look.bidirectional && !look.reordersLists && look.activeRefs <= refsSince_));
        // A frame's two fields are one reference frame.
        if (look.reference && look.frameNum != lastCounted_ && refsSince_ < 64) {
            ++refsSince_;
            lastCounted_ = look.frameNum;
        }
        return whole ? Verdict::Whole : Verdict::Withheld;
    }
    if (codecId_ != AV_CODEC_ID_HEVC)
        return Verdict::Whole;
    if (!look.header || !following_) {
        following_ = false;
        return fromIntra_ ? Verdict::Withheld : Verdict::Whole;
    }
    if (look.idr) {
        whole_.clear();
        read_.clear();
        startPoc_ = look.poc;
        fromIntra_ = false;
    }
    bool missing = false;
    for (int i = 0; i < look.refCount; ++i) {
        const RandomAccess::Unit::Ref& ref = look.refs[i];
        if (!ref.used || holds(whole_, look, ref))
            continue;
        // One from before the start, or one withheld since, leaves the picture unshown; one after the start
        // that never came is a loss.
        if (ref.lsbOnly || ref.poc < startPoc_ || holds(read_, look, ref))
            missing = true;
        else
            return Verdict::Lost;
    }
    // The stream keeps only the pictures the set names.
    const auto dropped = [&](int poc) { return !names(look, poc); };
    whole_.erase(std::remove_if(whole_.begin(), whole_.end(), dropped), whole_.end());
    read_.erase(std::remove_if(read_.begin(), read_.end(), dropped), read_.end());
    if (read_.size() < 64)
        read_.push_back(look.poc);
    missing = missing && !look.intraOnly;
    if (!missing && whole_.size() < 64)
        whole_.push_back(look.poc);
    return missing ? Verdict::Withheld : Verdict::Whole;
}

void cAccessUnitDecoder::drain(const std::function<void(AVFrame*)>& picture)
{
    // The pictures the old decoder still holds back for their order go out before it goes.
    if (avcodec_send_packet(context_.get(), nullptr) == 0)
        receive(picture);
}

RandomAccess::Unit cAccessUnitDecoder::look(const Unit& unit)
{
    if (codecId_ != AV_CODEC_ID_H264 && codecId_ != AV_CODEC_ID_HEVC) {
        RandomAccess::Unit picture; // every JPEG stands alone
        picture.slices = picture.idr = true;
        return picture;
    }
    // Every slice's type: a picture of I slices may end an outage, and tells the stream's key-picture interval.
    return RandomAccess::Read(stream_, unit.data, unit.size, true);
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
    // A source that took over starts the stream again; a loss there is still a loss.
    const bool first = !started_ || unit.sourceStart;
    if (started_ && unit.sourceStart && !unit.discont && !unit.corrupt)
        restart(picture);
    started_ = true;
    const int64_t tag = next_++;
    const RandomAccess::Unit seen = look(unit);
    const bool key = startsDecoding(seen);
    // A unit after a gap may be cut short: it is never decoded, and the decoder forgets what the lost packets
    // would have told it, and the pictures it holds back. The stream's first unit comes after no gap of its own.
    // A JPEG stands alone and owes nothing to the lost packets: the picture rule judged it whole before it came.
    const bool standsAlone = codecId_ != AV_CODEC_ID_H264 && codecId_ != AV_CODEC_ID_HEVC;
    // A picture to start from, even one cut short, tells that the stream brings them: the outage is not one
    // nothing ends.
    if (key && broken_)
        outageSince_ = clock();
    // A picture to start from that came whole after the gap (the lost packets were the picture's before) ends
    // the outage it begins: decoding starts again at it, and nothing is asked.
    bool asked = false;
    if ((unit.discont && (!first || unit.sourceStart) && !standsAlone) || unit.corrupt) {
        const bool starts = loss();
        avcodec_flush_buffers(context_.get());
        skipRASL_ = false;
        if (!(unit.whole && !unit.corrupt && key))
            return ask(true, starts); // asked as the outage starts, and again while it lasts
    }
    keepSets(unit, seen);
    // A stream whose first unit is none to start from is asked for one at once, as after a loss.
    const bool joined = first && !key;
    const bool sliced = codec_->capabilities & AV_CODEC_CAP_SLICE_THREADS;
    Verdict verdict = Verdict::Whole;
    bool judged = false;
    if (!broken_ && seen.slices && !standsAlone) {
        if (key) {
            // Between two pictures to start from with the stream whole and nothing asked for: the camera's own
            // key-picture interval. A key picture after a request may be its answer, early.
            const Clock::time_point now = clock();
            const bool answer = lastAsk_ != Clock::time_point() && lastAsk_ >= lastKey_;
            if (lastKey_ != Clock::time_point() && !answer && !lastKeyAnswered_)
                keyInterval_ = std::max(keyInterval_, now - lastKey_);
            lastKey_ = now;
            lastKeyAnswered_ = answer;
        }
        if (seen.irap)
            skipRASL_ = false;
        if (!(skipRASL_ && seen.rasl)) {
            verdict = judge(seen);
            judged = true;
        }
        // A picture that refers to one that never came is lost as after a gap; where it starts decoding
        // itself, decoding starts again at it.
        if (verdict == Verdict::Lost) {
            // The pictures the decoder holds back for their order were decoded before: they go out first.
            drain(picture);
            const bool starts = loss();
            avcodec_flush_buffers(context_.get());
            skipRASL_ = false;
            asked = ask(true, starts);
            judged = false;
        }
    }
    if (broken_) {
        if (!key) {
            // Nothing of it could be shown: the decoder takes only its parameter sets.
            if (seen.parameterSets && !sets_.empty())
                send(sets_.data(), sets_.size(), -1);
            // A request may be lost on its way, or the key picture it brought: asked again while it lasts.
            return asked || ask(joined || damaged_, joined);
        }
        // Decoding starts here, afresh: no picture decoded before comes out after it.
        if (sliced && wantedThreads_ != threads_) {
            if (!reopen(wantedThreads_))
                return ask(loss(), true) || asked;
        } else {
            avcodec_flush_buffers(context_.get());
        }
        broken_ = false;
        lastKey_ = clock();
        lastKeyAnswered_ = lastAsk_ != Clock::time_point();
        // A recovery point's pictures are whole once its count has passed.
        showFrom_ = seen.idr || seen.irap || seen.recoveryFrames < 0 ? tag : tag + seen.recoveryFrames;
        // Pictures led by a CRA or BLA that began decoding refer to pictures before it: they are dropped.
        skipRASL_ = seen.cra;
        begin(seen);
    } else {
        // New slice threads are taken where nothing before is needed.
        if (seen.idr && sliced && wantedThreads_ != threads_) {
            drain(picture);
            if (!reopen(wantedThreads_))
                return ask(loss(), true) || asked;
        }
    }
    if (skipRASL_ && seen.rasl)
        return asked || ask(joined, joined);
    if (!judged && seen.slices)
        verdict = judge(seen);
    tags_[size_t(tag) % kTags] = {tag, unit.pts, verdict == Verdict::Whole};
    if (!send(unit.data, unit.size, tag)) {
        asked = ask(loss(), true) || asked;
        // A decoder that refused a key picture is made anew; else it forgets the stream up to here.
        if (key)
            reopen(threads_);
        else
            avcodec_flush_buffers(context_.get());
        return asked || ask(joined, joined);
    }
    return receive(picture) || asked || ask(joined, joined);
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
        // H.264's decoder flags the pictures it has not counted whole by its own rules: held back, unless
        // judged whole here after a start at an I picture.
        const bool flagged = frame_->flags & AV_FRAME_FLAG_CORRUPT;
        const bool unrecovered = flagged && codecId_ == AV_CODEC_ID_H264;
        const bool damaged = (flagged && !unrecovered) || frame_->decode_error_flags != 0;
        if (damaged && since)
            asked = ask(loss(), true) || asked;
        const bool whole = since && tags_[size_t(tag) % kTags].whole && (!unrecovered || counting_);
        if (!damaged && whole && !broken_) {
            if (codec_->capabilities & AV_CODEC_CAP_SLICE_THREADS)
                wantedThreads_ = ThreadsFor(frame_->width, frame_->height);
            decoded_ = true;
            picture(frame_.get());
        }
        av_frame_unref(frame_.get());
    }
    return asked;
}
