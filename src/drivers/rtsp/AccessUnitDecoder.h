// Decodes a stream's whole access units (H.264, H.265) or pictures (JPEG) as the depayloader hands them on, and
// lets out only whole pictures: from a loss (a gap in the packets, a reference picture that never came, a
// decoder error, a picture the decoder flags as concealed) or the stream's start until a picture that starts
// decoding comes whole, nothing goes out, and the caller is told to ask the camera for a key picture: once as
// the outage starts, then at most once a second while it lasts. A JPEG after a gap is no loss: every JPEG stands alone,
// and the caller judges each one whole or cut (cUnitRefusals) before it comes here. Where decoding may start is read from the unit's own NAL
// units (RandomAccess), never from the depayloader's flags; units before it give the decoder only their
// parameter sets, and no picture decoded before it (the decoder's reordering store included) goes out after
// it. A picture of I slices alone starts decoding too; the pictures after it go out only once every picture
// they may refer to was decoded since (H.264: as many reference frames as the stream keeps; H.265: each one
// its reference set names). The decoder's slice threads follow the picture's size; a decoder that refuses is
// flushed, or made anew at a key picture.
#pragma once

#include "drivers/rtsp/FFmpegTypes.h"
#include "drivers/rtsp/RandomAccess.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class cAccessUnitDecoder
{
public:
    // What the depayloader says of a unit.
    struct Unit
    {
        const uint8_t* data = nullptr;
        size_t size = 0;
        bool discont = false; // packets before it were lost (or the stream starts with it)
        bool corrupt = false; // the depayloader knows it damaged
        int64_t pts = AV_NOPTS_VALUE; // carried to the pictures it makes
        // The first unit of a source that took over: the stream starts again with it, and nothing decoded
        // before is a reference for it. Judged as the stream's first unit.
        bool sourceStart = false;
        bool whole = false;   // with discont: the lost packets were none of its picture's, which came whole
    };

    // codec: AV_CODEC_ID_H264, AV_CODEC_ID_HEVC or AV_CODEC_ID_MJPEG. logOpaque: the decoder context's opaque
    // (the log route's speaker for its lines).
    cAccessUnitDecoder(AVCodecID codec, void* logOpaque);

    // Whether a decoder could be made at all.
    bool Usable() const { return bool(context_); }

    // Decodes the unit; each whole picture goes to `picture`, which may take its reference. True when a loss
    // was found just now: the camera should be asked for a key picture.
    bool Decode(const Unit& unit, const std::function<void(AVFrame*)>& picture);

    // No picture goes out until the next whole key picture.
    bool Broken() const { return broken_; }
    // Broken by damage (a loss, a unit the decoder refused or flagged), not merely waiting for the stream's
    // first key picture: what the decoder withholds now is refused pictures.
    bool Damaged() const { return broken_ && damaged_; }
    // The size of the stream's pictures as the decoder knows it; 0 x 0 before it knows.
    int Width() const { return context_ ? context_->width : 0; }
    int Height() const { return context_ ? context_->height : 0; }
    // The decoder's slice threads now.
    int Threads() const { return threads_; }

    // Slice threads for pictures of the size: one per 1920 x 1088 picture's worth of pixels, at most one per
    // core.
    static int ThreadsFor(int width, int height);

    // An outage by damage, after pictures went out, that nothing in the stream is likely to end soon: two
    // of the stream's key-picture intervals (kNoKeyInterval while none is known) passed without a picture to
    // start from, whole or cut. The session is better opened again than waited out.
    bool Hopeless() const;
    static constexpr std::chrono::milliseconds kNoKeyInterval{3000};
    // Key pictures asked for at most this often while an outage lasts (besides the one as it starts).
    static constexpr std::chrono::milliseconds kAskPeriod{1000};

    using Clock = std::chrono::steady_clock;
    // The time as the decoder reads it; a test may set its own.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };

private:
    bool open(int threads);
    bool reopen(int threads); // a new decoder, given the stream's parameter sets
    bool loss(); // true when the stream was whole until now
    void restart(const std::function<void(AVFrame*)>& picture); // a new source: decoding starts afresh
    bool ask(bool wanted, bool starts); // whether to ask for a key picture now
    enum class Verdict { Whole, Withheld, Lost };
    Verdict judge(const RandomAccess::Unit& look); // the picture about to be decoded, given what came since the start
    void begin(const RandomAccess::Unit& look);    // decoding starts at the picture
    void forget();                                 // what came before a loss is no reference any more
    void drain(const std::function<void(AVFrame*)>& picture);
    bool receive(const std::function<void(AVFrame*)>& picture);
    RandomAccess::Unit look(const Unit& unit);
    bool startsDecoding(const RandomAccess::Unit& look) const;
    bool send(const uint8_t* data, size_t size, int64_t tag);
    void keepSets(const Unit& unit, const RandomAccess::Unit& look);

    const AVCodecID codecId_;
    void* const logOpaque_;
    const AVCodec* codec_ = nullptr;
    FFmpeg::CodecContextPtr context_;
    FFmpeg::FramePtr frame_;
    int threads_ = 1;
    int wantedThreads_ = 1;
    bool started_ = false;
    bool broken_ = true; // nothing whole yet
    bool damaged_ = false; // a loss was found since the session began
    bool decoded_ = false; // a picture went out
    int64_t next_ = 0;     // the next unit's number in decoding order; it tags the unit's pictures
    int64_t showFrom_ = 0; // pictures of units before this one never go out
    bool skipRASL_ = false; // H.265: the CRA or BLA that began decoding leads pictures that cannot be whole
    RandomAccess::Stream stream_;
    // H.264: the last reference picture's frame_num (-1: not known), and after a start at a picture of I slices
    // that is no IDR or recovery point, the reference frames decoded since.
    int previousRef_ = -1;
    bool counting_ = false;
    int refsSince_ = 0;
    int lastCounted_ = -1;
    bool longTermSince_ = false;
    // H.265: the order counts of the pictures decoded whole since decoding started that the stream still
    // keeps, and of all read since; the start's; whether the start's header was read.
    std::vector<int> whole_, read_;
    int startPoc_ = 0;
    bool following_ = false;
    bool fromIntra_ = false; // H.265: decoding started at a picture of I slices that is no IRAP
    // Requests and outages, by clock.
    Clock::time_point lastAsk_{};
    Clock::time_point outageSince_{};
    Clock::time_point lastKey_{}; // the last picture to start from, while whole since (else none)
    bool lastKeyAnswered_ = false;  // it may have answered a request
    Clock::duration keyInterval_{}; // the longest between two of them with the stream whole
    std::vector<uint8_t> sets_; // the stream's latest parameter sets, for a decoder made anew
    struct Tagged
    {
        int64_t tag = -1;
        int64_t pts = AV_NOPTS_VALUE;
        bool whole = true; // all it refers to was decoded since decoding started
    };
    static constexpr size_t kTags = 64; // more than any decoder holds back
    Tagged tags_[kTags];
};
