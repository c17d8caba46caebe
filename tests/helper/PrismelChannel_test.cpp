// The channel's bytes: header fields and the parameter block, little-endian at their fixed offsets.
#include "helper/PrismelChannel.h"

#include <gtest/gtest.h>

#include <vector>

using namespace PrismelChannel;

TEST(PrismelChannel, ParameterBlockBytes)
{
    Parameters p;
    p.DoScale = true;
    p.scaleValue = 0x1234;
    p.exposure = -2; // signed 16 bits
    p.blur = true;
    p.blurRadius = 300;
    uint8_t block[kParametersLength + 1];
    std::fill(std::begin(block), std::end(block), uint8_t(0xEE));
    WriteParameters(block, p);
    const std::vector<uint8_t> expected = {
        1,    0x34, 0x12,       // DoScale, scaleValue
        0,                      // VFlip
        0,    0xFE, 0xFF,       // doExposure, exposure
        0,    100,  0, 100, 0, 0, 0, // DoShadows, highlightAmount, shadowAmount, shadowRadiusAmount
        0,    100,  0, 100, 0, 100, 0, // DoLevels, brightness, contrast, saturation
        0,    20,   0, 40,  0,  // DoDenoise, NoiseLevel, noiseSharpness
        1,    0x2C, 0x01,       // blur, blurRadius
    };
    EXPECT_EQ(std::vector<uint8_t>(block, block + kParametersLength), expected);
    EXPECT_EQ(block[kParametersLength], 0xEE); // nothing past the 29 bytes
    const Parameters back = ReadParameters(block);
    EXPECT_EQ(back.scaleValue, 0x1234);
    EXPECT_EQ(back.exposure, -2);
    EXPECT_TRUE(back.blur);
    EXPECT_EQ(back.blurRadius, 300);
    EXPECT_EQ(back.NoiseLevel, 20);
}

TEST(PrismelChannel, RequestHeaderBytes)
{
    std::vector<uint8_t> region(200'000, 0);
    const std::vector<uint8_t> jpeg(50'000, 0xAB);
    PostJPEGRequest(region.data(), jpeg.data(), uint32_t(jpeg.size()), Parameters{});
    EXPECT_EQ(region[0], kPosted);
    EXPECT_EQ(region[1], kJPEG);
    EXPECT_EQ((std::vector<uint8_t>(region.begin() + 2, region.begin() + 12)),
              (std::vector<uint8_t>{49, 0, 0x50, 0xC3, 0, 0, 0x81, 0xC3, 0, 0})); // 49, 50000, 50049
    // A JPEG request leaves width .. bytes per row as they were.
    EXPECT_EQ((std::vector<uint8_t>(region.begin() + 12, region.begin() + 20)), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(region[49], 0xAB);
    EXPECT_EQ(region[49 + 50'000 - 1], 0xAB);

    const std::vector<uint8_t> rows(640 * 4 * 2, 7);
    PostRawRequest(region.data(), rows.data(), 640, 2, 2560, kPremultipliedFirst, Parameters{});
    EXPECT_EQ(region[1], kRawBitmap);
    EXPECT_EQ(Get32(region.data(), kLengthOffset), 5120u);
    EXPECT_EQ(Get32(region.data(), kViewSizeNeededOffset), 5169u);
    EXPECT_EQ((std::vector<uint8_t>(region.begin() + 12, region.begin() + 20)),
              (std::vector<uint8_t>{0x80, 0x02, 2, 0, 8, 2, 0x00, 0x0A})); // 640, 2, 8 bits, alpha 2, 2560
}
