// The six filters' meanings on small pictures, run in-process.
#include "helper/FilterChain.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Prismel;
using PrismelChannel::Parameters;

namespace {

// A colourful opaque picture with distinct values in every pixel.
cv::Mat Colourful(int w, int h)
{
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(20 + 200 * x / w), p[1] = uint8_t(30 + 180 * y / h), p[2] = uint8_t((x * 37 + y * 11) % 200 + 20);
            p[3] = 255;
        }
    return FilterChain::FromRGBA8(rgba.data(), w, h);
}

cv::Mat Grey(int w, int h, uint8_t level)
{
    std::vector<uint8_t> rgba(size_t(w) * h * 4, level);
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 255;
    return FilterChain::FromRGBA8(rgba.data(), w, h);
}

std::vector<uint8_t> Render(const cv::Mat& m)
{
    std::vector<uint8_t> out(size_t(m.cols) * m.rows * 4);
    FilterChain::RenderARGB(m, out.data());
    return out;
}

double Linear(double encoded)
{
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

} // namespace

TEST(FilterChain, AllOffAndVFlipKeepThePicture)
{
    const cv::Mat in = Colourful(17, 11);
    Parameters flip;
    flip.VFlip = true;
    for (const Parameters& p : {Parameters{}, flip}) {
        const std::vector<uint8_t> out = Render(FilterChain::Apply(in, p));
        const std::vector<uint8_t> expected = Render(in);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(out[0], 255); // A first
        EXPECT_EQ(FilterChain::Apply(in, p).data, in.data); // nothing to change, nothing copied
    }
}

TEST(FilterChain, ScaleGivesTheCutScaledSize)
{
    struct Case { int w, h; int16_t scale; int outW, outH; };
    for (const Case& c : {Case{640, 480, 50, 320, 240}, Case{640, 480, 100, 640, 480}, Case{101, 33, 33, 33, 10},
                          Case{10, 10, 250, 25, 25}}) {
        Parameters p;
        p.DoScale = true;
        p.scaleValue = c.scale;
        const cv::Mat out = FilterChain::Apply(Colourful(c.w, c.h), p);
        EXPECT_EQ(out.cols, c.outW) << c.scale;
        EXPECT_EQ(out.rows, c.outH) << c.scale;
    }
    // Halving a flat picture keeps it flat and opaque to the edges.
    Parameters half;
    half.DoScale = true;
    half.scaleValue = 50;
    const std::vector<uint8_t> out = Render(FilterChain::Apply(Grey(40, 20, 120), half));
    for (size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ((std::vector<uint8_t>(out.begin() + i, out.begin() + i + 4)),
                  (std::vector<uint8_t>{255, 120, 120, 120}));
}

TEST(FilterChain, OneEVMoreDoublesLinearLight)
{
    Parameters p;
    p.doExposure = true;
    p.exposure = 110; // +1 EV
    for (uint8_t level : {40, 90, 150}) {
        const std::vector<uint8_t> out = Render(FilterChain::Apply(Grey(4, 4, level), p));
        const double ratio = Linear(out[1] / 255.0) / Linear(level / 255.0);
        EXPECT_NEAR(ratio, 2.0, 0.05) << int(level);
    }
    p.exposure = 100; // 0 EV changes nothing
    EXPECT_EQ(Render(FilterChain::Apply(Grey(4, 4, 90), p)), Render(Grey(4, 4, 90)));
    // The filters work on a copy: the frame handed in stays as it was.
    p.exposure = 120;
    const cv::Mat frame = Grey(4, 4, 90);
    FilterChain::Apply(frame, p);
    EXPECT_EQ(Render(frame), Render(Grey(4, 4, 90)));
}

TEST(FilterChain, ColourControls)
{
    Parameters p;
    p.DoLevels = true;
    p.saturation = 0;
    const std::vector<uint8_t> grey = Render(FilterChain::Apply(Colourful(16, 16), p));
    for (size_t i = 0; i < grey.size(); i += 4) {
        ASSERT_EQ(grey[i + 1], grey[i + 2]);
        ASSERT_EQ(grey[i + 2], grey[i + 3]);
    }
    Parameters levels;
    levels.DoLevels = true;
    levels.brightness = 120; // +0.2
    EXPECT_EQ(Render(FilterChain::Apply(Grey(2, 2, 100), levels))[1], 151);
    levels.brightness = 100;
    levels.contrast = 150; // (0.4 - 0.5) * 1.5 + 0.5 = 0.35
    EXPECT_EQ(Render(FilterChain::Apply(Grey(2, 2, 102), levels))[1], 89);
}

TEST(FilterChain, HighlightAndShadow)
{
    Parameters p;
    p.DoShadows = true; // defaults: no change
    EXPECT_EQ(Render(FilterChain::Apply(Colourful(8, 8), p)), Render(Colourful(8, 8)));

    p.shadowAmount = 200; // lift the shadows
    EXPECT_GT(Render(FilterChain::Apply(Grey(4, 4, 30), p))[1], 60);
    EXPECT_LT(Render(FilterChain::Apply(Grey(4, 4, 250), p))[1], 252);

    Parameters hi;
    hi.DoShadows = true;
    hi.highlightAmount = 20; // pull the highlights down
    hi.shadowRadiusAmount = 20;
    EXPECT_LT(Render(FilterChain::Apply(Grey(6, 6, 240), hi))[1], 120);
    EXPECT_GT(Render(FilterChain::Apply(Grey(6, 6, 20), hi))[1], 17);
}

TEST(FilterChain, NoiseReductionSmoothsNoiseAndSharpensEdges)
{
    cv::Mat noisy = Grey(32, 32, 128);
    cv::RNG rng(7);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const float d = float(rng.uniform(-0.01, 0.01));
            auto& px = noisy.at<cv::Vec4f>(y, x);
            px[0] += d, px[1] += d, px[2] += d;
        }
    Parameters p;
    p.DoDenoise = true;
    p.NoiseLevel = 100; // 0.1
    cv::Mat out = FilterChain::Apply(noisy, p);
    cv::Scalar mean, before, after;
    cv::meanStdDev(noisy, mean, before);
    cv::meanStdDev(out, mean, after);
    EXPECT_LT(after[0], before[0] / 2);

    cv::Mat edge = Grey(16, 16, 60);
    edge(cv::Rect(8, 0, 8, 16)).setTo(cv::Scalar(0.8, 0.8, 0.8, 1.0));
    p.NoiseLevel = 0;
    p.noiseSharpness = 100;
    const cv::Mat sharp = FilterChain::Apply(edge, p);
    EXPECT_LT(sharp.at<cv::Vec4f>(8, 7)[0], edge.at<cv::Vec4f>(8, 7)[0]);
    EXPECT_GT(sharp.at<cv::Vec4f>(8, 8)[0], edge.at<cv::Vec4f>(8, 8)[0]);
}

// The blur keeps the picture's size and place: its growth is cut away evenly on every side.
TEST(FilterChain, BlurKeepsSizeAndPlace)
{
    cv::Mat dot = Grey(21, 15, 0);
    dot.at<cv::Vec4f>(7, 10) = cv::Vec4f(1, 1, 1, 1);
    Parameters p;
    p.blur = true;
    p.blurRadius = 100; // radius 1
    const cv::Mat out = FilterChain::Apply(dot, p);
    ASSERT_EQ(out.size(), dot.size());
    cv::Point peak;
    cv::Mat red;
    cv::extractChannel(out, red, 0);
    cv::minMaxLoc(red, nullptr, nullptr, nullptr, &peak);
    EXPECT_EQ(peak, cv::Point(10, 7));
    EXPECT_FLOAT_EQ(red.at<float>(7, 9), red.at<float>(7, 11));
    EXPECT_FLOAT_EQ(red.at<float>(6, 10), red.at<float>(8, 10));
    EXPECT_LT(red.at<float>(7, 10), 1.f);

    // Outside the picture counts as transparent, so the corner loses some alpha; the rest stays opaque.
    const std::vector<uint8_t> flat = Render(FilterChain::Apply(Grey(20, 20, 200), p));
    EXPECT_LT(flat[0], 255);
    EXPECT_EQ(flat[(10 * 20 + 10) * 4], 255);

    // A radius far beyond the picture still ends with the picture's size.
    p.blurRadius = 32767;
    EXPECT_EQ(FilterChain::Apply(Grey(12, 9, 100), p).size(), cv::Size(12, 9));
}
