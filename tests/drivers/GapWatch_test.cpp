// A unit after a loss counts as whole only where every packet of its picture came after the gap, over each place
// a gap can fall: inside a picture, at a picture's edge with or without its marker, whole pictures lost, a
// stream without marker bits, the sequence numbers wrapping, and two units handed on at one packet.
#include "drivers/rtsp/GapWatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Step
{
    uint16_t sequence;
    uint32_t timestamp;
    bool marker;
    std::vector<bool> units; // the units the depayloader hands on at this packet, and whether each came whole
};

struct Row
{
    const char* name;
    std::vector<Step> steps;
};

} // namespace

TEST(GapWatch, AUnitAfterALossIsWholeOnlyWhereNoPacketOfItsPictureCanHaveBeenLost)
{
    // Pictures by timestamp: 100, 200, 300; units handed on at their marker unless told.
    const Row rows[] = {
        {"no loss", {{1, 100, false, {}}, {2, 100, true, {false}}, {3, 200, false, {}}, {4, 200, true, {false}}}},
        // The depayloader drops the rest of a picture cut in its middle: the next picture is its unit.
        {"a packet inside the picture before lost",
         {{1, 100, false, {}}, {3, 100, false, {}}, {4, 100, true, {}}, {5, 200, false, {}}, {6, 200, true, {true}}}},
        {"the picture before lost its marker packet",
         {{1, 100, false, {}}, {2, 100, false, {}}, {4, 200, false, {}}, {5, 200, true, {false}}}},
        {"the first packet of the picture lost after a marker",
         {{1, 100, false, {}}, {2, 100, true, {false}}, {4, 200, false, {}}, {5, 200, true, {false}}}},
        {"a whole picture lost between",
         {{1, 100, false, {}}, {2, 100, true, {false}}, {5, 300, false, {}}, {6, 300, true, {false}}}},
        {"a packet inside the picture lost", {{1, 100, false, {}}, {3, 100, true, {false}}}},
        // The picture before cut in its middle still makes a unit of its own, handed on at the next picture.
        {"the cut picture's unit handed on at the next picture's first packet",
         {{1, 100, false, {}}, {3, 100, false, {}}, {4, 200, false, {false}}, {5, 200, true, {false}}}},
        {"no marker bits: a whole picture handed on at the next one's first packet",
         {{1, 100, false, {}}, {3, 100, false, {}}, {4, 200, false, {}}, {5, 200, false, {}}, {6, 300, false, {true}}}},
        {"no marker bits: the picture handed on began at the gap",
         {{1, 100, false, {}}, {2, 100, false, {}}, {4, 200, false, {}}, {5, 300, false, {false}}}},
        {"the sequence numbers wrap",
         {{65534, 100, false, {}}, {65535, 100, true, {false}}, {0, 200, false, {}}, {1, 200, true, {false}}}},
        {"the sequence numbers wrap inside a gap",
         {{65534, 100, false, {}}, {0, 100, true, {}}, {1, 200, false, {}}, {2, 200, true, {true}}}},
        // At one packet the cut picture before and this one-packet picture: neither is taken as whole.
        {"two units at one packet",
         {{1, 100, false, {}}, {3, 100, false, {}}, {4, 200, true, {false, false}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        cGapWatch watch;
        std::vector<bool> told, expected;
        for (const Step& step : row.steps) {
            watch.Packet(step.sequence, step.timestamp, step.marker);
            for (const bool whole : step.units) {
                told.push_back(watch.UnitWhole());
                expected.push_back(whole);
            }
        }
        EXPECT_EQ(told, expected);
    }
}
