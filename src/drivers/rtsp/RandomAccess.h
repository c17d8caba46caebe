// What an Annex B access unit of H.264 or H.265 says of itself, read from its own NAL unit headers and the
// little of its SEI and slice headers that tells where decoding may start and which pictures it refers to: the
// depayloader's flags do not say it (it marks any unit holding parameter sets as a key picture). Every read is
// bounds-checked; a unit cut short or of noise reads as no random-access point, and a slice header that cannot
// be read whole (its sets never came, or out of range) as one that tells nothing of its references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace RandomAccess
{

enum class Codec
{
    H264,
    H265,
};

struct Unit
{
    bool slices = false;        // the unit carries a picture
    bool idr = false;           // H.264 IDR; H.265 IDR or BLA: nothing before it is needed, nor after it skipped
    bool irap = false;          // H.265 IDR, CRA or BLA
    bool cra = false;           // H.265 CRA or BLA: RASL pictures after it need pictures before it
    bool rasl = false;          // H.265 RASL picture
    int recoveryFrames = -1;    // H.264 recovery point SEI: the pictures after this one until the stream is whole
    bool intraOnly = false;     // every slice an I (or SI) slice; read only when asked, else false
    bool parameterSets = false; // SPS, PPS (H.265: VPS too) ahead of the picture

    // The parameter sets ahead of the picture, start codes included: at most kSpans of them.
    static constexpr int kSpans = 16;
    std::pair<size_t, size_t> sets[kSpans]{}; // offset, size
    int setCount = 0;

    // From the first slice's header, read only with the stream's sets (Stream) and only where they are known.
    bool header = false;   // read whole: what follows holds
    bool reference = false; // later pictures may refer to it

    // H.264.
    int frameNum = 0;
    int maxFrameNum = 0;       // frame_num counts modulo this
    bool gapsAllowed = false;  // the stream may skip frame_num values on purpose
    int maxRefFrames = 0;      // reference frames a picture may have to choose from
    bool resetsFrameNum = false; // marks every reference unused and counts frame_num from 0 again (MMCO 5)
    bool longTerm = false;     // marks or keeps long-term references
    bool redundant = false;    // a redundant coding of a picture: decoders take the primary one
    // Over all its slices: B slices among them; the most references a P slice's list holds; whether a list is
    // reordered (it may then name any reference the stream keeps).
    bool bidirectional = false;
    int activeRefs = 0;
    bool reordersLists = false;

    // H.265: the picture's order count, and those of the pictures it predicts from (its reference set's
    // entries for the current picture; long-term ones named by their low bits alone where the stream says so).
    int poc = 0;
    int maxPocLsb = 0;
    static constexpr int kRefs = 32;
    struct Ref
    {
        int poc = 0;
        bool lsbOnly = false; // only poc modulo maxPocLsb is named
        bool used = false;    // the picture predicts from it (else it is only kept for later ones)
    };
    Ref refs[kRefs]{};
    int refCount = 0;
};

// A stream's parameter sets as far as slice headers need them, and (H.265) the order count of its last picture
// of the lowest temporal layer, from which the next ones' are derived. Fed every unit in decoding order.
class Stream
{
public:
    explicit Stream(Codec codec);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    Codec codec() const { return codec_; }

    struct State;

private:
    friend Unit Read(Stream& stream, const uint8_t* data, size_t size, bool allSlices);
    const Codec codec_;
    std::unique_ptr<State> state_;
};

// Reads the unit. allSlices: read every slice's type (intraOnly); otherwise reading stops at the first slice.
Unit Read(Codec codec, const uint8_t* data, size_t size, bool allSlices);

// The same, and the first slice's header with the sets the stream sent so far; the unit's own sets are taken
// into the stream.
Unit Read(Stream& stream, const uint8_t* data, size_t size, bool allSlices);

} // namespace RandomAccess
