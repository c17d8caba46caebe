// Where a stream's packets were lost, against the pictures the depayloader hands on. After a gap the
// depayloader drops what it cannot complete and marks its next unit as following a loss; but a picture whose
// every packet came after the gap (a key picture right after the picture that lost a packet, which left no unit
// of its own) is whole, and decoding may start from it. Judged from the packets themselves: their sequence
// numbers, timestamps and marker bits, never from the flag. A gap at a picture's edge may have taken the tail of
// the picture before or the head of the next: neither counts as whole then (the one before does where its marker
// came).
#pragma once

#include <cstdint>

class cGapWatch
{
public:
    // The depayloader's thread: a packet about to go in.
    void Packet(uint16_t sequence, uint32_t timestamp, bool marker);
    // The depayloader's thread, as it hands on a unit (while the latest packet goes in): true when a gap came
    // since the unit before and every packet of the unit's picture came after it.
    bool UnitWhole();

private:
    bool known_ = false;
    uint16_t next_ = 0;         // the sequence number due
    uint32_t timestamp_ = 0;    // the picture being received
    bool marked_ = false;       // the latest packet carried the marker bit
    bool clean_ = false;        // no packet of the picture being received was lost
    bool previousClean_ = false; // nor of the one before
    bool starts_ = false;       // the latest packet began a picture
    bool endedBefore_ = false;  // the packet before it carried the marker bit
    bool gap_ = false;          // a gap since the last unit
};
