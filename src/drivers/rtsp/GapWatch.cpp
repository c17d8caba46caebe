#include "drivers/rtsp/GapWatch.h"

void cGapWatch::Packet(uint16_t sequence, uint32_t timestamp, bool marker)
{
    const bool gap = known_ && sequence != next_;
    endedBefore_ = known_ && marked_;
    // A picture's packets come one after the other: another timestamp, or anything after a marker, begins the next.
    starts_ = !known_ || timestamp != timestamp_ || marked_;
    if (starts_) {
        previousClean_ = clean_;
        timestamp_ = timestamp;
        clean_ = true;
    }
    if (gap) {
        gap_ = true;
        clean_ = false;
        if (starts_ && !endedBefore_)
            previousClean_ = false;
    }
    known_ = true;
    next_ = uint16_t(sequence + 1);
    marked_ = marker;
}

bool cGapWatch::UnitWhole()
{
    // The unit is the latest packet's picture; where that packet began one and the picture before had no marker,
    // it may be that one instead: both must be whole.
    const bool whole = gap_ && clean_ && (!starts_ || endedBefore_ || previousClean_);
    gap_ = false;
    return whole;
}
