// What an Annex B access unit of H.264 or H.265 says of itself, read from its own NAL unit headers and the
// little of its SEI and slice headers that tells where decoding may start: the depayloader's flags do not say
// it (it marks any unit holding parameter sets as a key picture). Every read is bounds-checked; a unit cut
// short or of noise reads as no random-access point.
#pragma once

#include <cstddef>
#include <cstdint>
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
};

// Reads the unit. allSlices: read every slice's type (intraOnly); otherwise reading stops at the first slice.
Unit Read(Codec codec, const uint8_t* data, size_t size, bool allSlices);

} // namespace RandomAccess
