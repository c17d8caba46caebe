#include "app/Globals.h"
#include "app/UniqueID.h"
#include "fixtures/LinkHarness.h"
#include "recording/MovieCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

TEST(UniqueID, WholeMicrosecondsRisingAndClearOfRegisteredIDs)
{
    ResetProgramState();
    using namespace std::chrono;
    const double now = double(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    const double first = UniqueID::Next();
    EXPECT_GE(first, now);
    EXPECT_LT(first, now + 10e6);
    EXPECT_EQ(first, std::floor(first));

    // IDs registered just ahead (a stream in one registry, a recording unit in the other) are stepped over
    // with the three IDs after each new one.
    Globals::CamIndexByID[first + 6] = nullptr;
    MovieCapture::recordingUnitIndex[first + 11] = nullptr;
    double previous = first;
    for (int i = 0; i < 50; ++i) {
        const double id = UniqueID::Next();
        EXPECT_GE(id, previous + 4) << "an ID and the three after it belong to one device";
        for (double taken : {first + 6, first + 11})
            EXPECT_FALSE(id <= taken && taken <= id + 3) << id;
        previous = id;
    }
    ResetProgramState();
}
