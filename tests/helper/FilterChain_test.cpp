// The six filters' meanings on small pictures, run in-process, and the 8-bit filters measured against
// the float filters they replaced.
#include "helper/FilterChain.h"

#include "FloatFilterReference.h"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <functional>
#include <string>
#include <vector>

using namespace Prismel;
using PrismelChannel::Parameters;

namespace {

// Working pixels are A,R,G,B bytes.
cv::Mat Picture(int w, int h, const std::function<cv::Vec4b(int x, int y)>& pixel)
{
    // cv::Mat takes rows before columns, the reverse of the (w, h) order used by these helpers.
    // at() below is likewise (y, x).
    cv::Mat m(h, w, CV_8UC4);
    // Pixels are asked for row by row, left to right. A function that draws from a random
    // generator depends on this order to give the same picture on every run.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            m.at<cv::Vec4b>(y, x) = pixel(x, y);
    return m;
}

// A colourful opaque picture with distinct values in every pixel.
cv::Mat Colourful(int w, int h)
{
    // The ranges stay clear of both ends of a byte: red 20 to 219, green 30 to 209, blue 20 to
    // 219. The divisions are integer ones, so at width 17 the last column's red is 20 + 3200 / 17
    // = 208.
    return Picture(w, h, [&](int x, int y) {
        return cv::Vec4b(255, uint8_t(20 + 200 * x / w), uint8_t(30 + 180 * y / h),
                         uint8_t((x * 37 + y * 11) % 200 + 20));
    });
}

cv::Mat Grey(int w, int h, uint8_t level)
{
    return Picture(w, h, [&](int, int) { return cv::Vec4b(255, level, level, level); });
}

cv::Mat Filtered(const cv::Mat& in, const Parameters& p)
{
    // A new workspace and an empty output for each call, so no result can depend on an earlier
    // one. Tests of reuse or of working in place call Apply themselves.
    FilterChain::Workspace work;
    cv::Mat out;
    FilterChain::Apply(in, p, work, out);
    return out;
}

std::vector<uint8_t> Bytes(const cv::Mat& m)
{
    // Copies straight from the first byte, so the picture must have four 8-bit channels and no
    // padding between its rows.
    return std::vector<uint8_t>(m.data, m.data + m.total() * 4);
}

double Linear(double encoded)
{
    // The sRGB decoding curve, for values from 0 to 1: a straight line near black, a power curve
    // above it. Level 90 is 0.353 encoded and about 0.102 in linear light.
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

} // namespace

TEST(FilterChain, AllOffAndVFlipKeepThePicture)
{
    const cv::Mat in = Colourful(17, 11);
    Parameters flip;
    flip.VFlip = true;
    for (const Parameters& p : {Parameters{}, flip}) {
        EXPECT_EQ(Bytes(Filtered(in, p)), Bytes(in));
        // In place: nothing to change, nothing copied.
        cv::Mat frame = in.clone();
        // Input and output are the same Mat here. An unchanged data pointer afterwards shows that
        // the frame was not given a new buffer.
        const uint8_t* pixels = frame.data;
        FilterChain::Workspace work;
        FilterChain::Apply(frame, p, work, frame);
        EXPECT_EQ(frame.data, pixels);
        EXPECT_EQ(Bytes(frame), Bytes(in));
    }
}

TEST(FilterChain, ScaleGivesTheCutScaledSize)
{
    struct Case { int w, h; int16_t scale; int outW, outH; };
    // Sizes are cut, not rounded: 33% of 101x33 is 33.33 by 10.89, which gives 33x10. A negative
    // scale gives the size of its absolute value, so -50 turns 40x30 into 20x15.
    for (const Case& c : {Case{640, 480, 50, 320, 240}, Case{640, 480, 100, 640, 480}, Case{101, 33, 33, 33, 10},
                          Case{10, 10, 250, 25, 25}, Case{40, 30, -50, 20, 15}}) {
        Parameters p;
        p.DoScale = true;
        p.scaleValue = c.scale;
        const cv::Mat out = Filtered(Colourful(c.w, c.h), p);
        EXPECT_EQ(out.cols, c.outW) << c.scale;
        EXPECT_EQ(out.rows, c.outH) << c.scale;
    }
    // Halving a flat picture keeps it flat and opaque to the edges.
    Parameters half;
    half.DoScale = true;
    half.scaleValue = 50;
    const cv::Mat out = Filtered(Grey(40, 20, 120), half);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            ASSERT_EQ(out.at<cv::Vec4b>(y, x), cv::Vec4b(255, 120, 120, 120)) << x << "," << y;
    // A picture of the output size already there is written where it is.
    cv::Mat place(10, 20, CV_8UC4);
    // Place has 10 rows and 20 columns, exactly half of the 40x20 input, so the output needs no
    // new buffer and the caller's pixels must be the ones written.
    const uint8_t* pixels = place.data;
    FilterChain::Workspace work;
    FilterChain::Apply(Grey(40, 20, 120), half, work, place);
    EXPECT_EQ(place.data, pixels);
    EXPECT_EQ(place.at<cv::Vec4b>(5, 5), cv::Vec4b(255, 120, 120, 120));
}

TEST(FilterChain, OneEVMoreDoublesLinearLight)
{
    Parameters p;
    p.doExposure = true;
    p.exposure = 110; // +1 EV
    // The levels are low enough not to clip when doubled: 150 is about 0.305 in linear light and
    // 0.61 after one EV, still below white.
    for (uint8_t level : {40, 90, 150}) {
        const cv::Mat out = Filtered(Grey(4, 4, level), p);
        // Byte 1 is the first pixel's red, as byte 0 is alpha. The ratio is taken on decoded
        // values because exposure works on light, not on encoded bytes; the tolerance leaves room
        // for rounding to 8 bits.
        const double ratio = Linear(out.data[1] / 255.0) / Linear(level / 255.0);
        EXPECT_NEAR(ratio, 2.0, 0.05) << int(level);
    }
    p.exposure = 100; // 0 EV changes nothing
    EXPECT_EQ(Bytes(Filtered(Grey(4, 4, 90), p)), Bytes(Grey(4, 4, 90)));
    // The frame handed in stays as it was.
    p.exposure = 120;
    // A const cv::Mat does not protect its pixels, since a copied header shares them. Only
    // comparing the bytes afterwards shows that the filter did not write into its input.
    const cv::Mat frame = Grey(4, 4, 90);
    Filtered(frame, p);
    EXPECT_EQ(Bytes(frame), Bytes(Grey(4, 4, 90)));
}

TEST(FilterChain, ColourControls)
{
    Parameters p;
    p.DoLevels = true;
    p.saturation = 0;
    const std::vector<uint8_t> grey = Bytes(Filtered(Colourful(16, 16), p));
    // Steps over whole pixels and compares the three colour bytes after alpha. Without saturation
    // they must be equal.
    for (size_t i = 0; i < grey.size(); i += 4) {
        ASSERT_EQ(grey[i + 1], grey[i + 2]);
        ASSERT_EQ(grey[i + 2], grey[i + 3]);
    }
    Parameters levels;
    levels.DoLevels = true;
    // 0.2 of 255 is 51, so level 100 becomes 151.
    levels.brightness = 120; // +0.2
    EXPECT_EQ(Filtered(Grey(2, 2, 100), levels).data[1], 151);
    // Brightness goes back to its neutral 100 so that contrast acts alone. Level 102 is 0.4, and
    // the resulting 0.35 is 89.25, stored as 89.
    levels.brightness = 100;
    levels.contrast = 150; // (0.4 - 0.5) * 1.5 + 0.5 = 0.35
    EXPECT_EQ(Filtered(Grey(2, 2, 102), levels).data[1], 89);
}

TEST(FilterChain, HighlightAndShadow)
{
    Parameters p;
    p.DoShadows = true; // defaults: no change
    EXPECT_EQ(Bytes(Filtered(Colourful(8, 8), p)), Bytes(Colourful(8, 8)));

    // The lift must act on dark levels only: 30 has to more than double, while 250 may rise by one
    // step at most.
    p.shadowAmount = 200; // lift the shadows
    EXPECT_GT(Filtered(Grey(4, 4, 30), p).data[1], 60);
    EXPECT_LT(Filtered(Grey(4, 4, 250), p).data[1], 252);

    Parameters hi;
    hi.DoShadows = true;
    // The opposite check: 240 has to fall below half, while the dark level 20 may lose no more
    // than two steps.
    hi.highlightAmount = 20; // pull the highlights down
    hi.shadowRadiusAmount = 20;
    EXPECT_LT(Filtered(Grey(6, 6, 240), hi).data[1], 120);
    EXPECT_GT(Filtered(Grey(6, 6, 20), hi).data[1], 17);
}

TEST(FilterChain, NoiseReductionSmoothsNoiseAndSharpensEdges)
{
    // The fixed seed gives the same noise on every run. The upper bound of uniform is exclusive,
    // so the levels run from 125 to 131.
    cv::RNG rng(7);
    const cv::Mat noisy = Picture(32, 32, [&](int, int) {
        const auto v = uint8_t(128 + rng.uniform(-3, 4));
        return cv::Vec4b(255, v, v, v);
    });
    Parameters p;
    p.DoDenoise = true;
    // Neighbouring levels differ by at most 6 / 255, about 0.024, well under this noise level, so
    // the differences count as noise and are smoothed.
    p.NoiseLevel = 100; // 0.1
    const cv::Mat out = Filtered(noisy, p);
    cv::Scalar mean, before, after;
    cv::meanStdDev(noisy, mean, before);
    cv::meanStdDev(out, mean, after);
    // Index 1 is red, which stands for all three colours in a grey picture. The spread must fall
    // to less than half.
    EXPECT_LT(after[1], before[1] / 2);

    // The step lies between columns 7 and 8. Levels 60 and 204 leave room on both sides, so
    // sharpening can push the dark side darker and the bright side brighter without clipping.
    const cv::Mat edge = Picture(16, 16, [](int x, int) {
        const uint8_t v = x < 8 ? 60 : 204;
        return cv::Vec4b(255, v, v, v);
    });
    // With the noise level at zero, the sharpness is what the next checks see. They read row 8,
    // away from the top and bottom borders.
    p.NoiseLevel = 0;
    p.noiseSharpness = 100;
    const cv::Mat sharp = Filtered(edge, p);
    EXPECT_LT(sharp.at<cv::Vec4b>(8, 7)[1], edge.at<cv::Vec4b>(8, 7)[1]);
    EXPECT_GT(sharp.at<cv::Vec4b>(8, 8)[1], edge.at<cv::Vec4b>(8, 8)[1]);
}

// The blur keeps the picture's size and place: its growth is cut away evenly on every side.
TEST(FilterChain, BlurKeepsSizeAndPlace)
{
    // The picture is 21 wide and 15 high, so the dot at row 7, column 10 is its exact centre.
    cv::Mat dot = Grey(21, 15, 0);
    dot.at<cv::Vec4b>(7, 10) = cv::Vec4b(255, 255, 255, 255);
    Parameters p;
    p.blur = true;
    p.blurRadius = 100; // radius 1
    const cv::Mat out = Filtered(dot, p);
    ASSERT_EQ(out.size(), dot.size());
    cv::Point peak;
    cv::Mat red;
    cv::extractChannel(out, red, 1);
    cv::minMaxLoc(red, nullptr, nullptr, nullptr, &peak);
    // cv::Point is (x, y), while at() takes (row, column). The equal neighbours checked next catch
    // a shift too small to move the peak.
    EXPECT_EQ(peak, cv::Point(10, 7));
    EXPECT_EQ(red.at<uint8_t>(7, 9), red.at<uint8_t>(7, 11));
    EXPECT_EQ(red.at<uint8_t>(6, 10), red.at<uint8_t>(8, 10));
    EXPECT_LT(red.at<uint8_t>(7, 10), 255);

    // Outside the picture counts as transparent, so the corner loses some alpha; the rest stays opaque.
    const cv::Mat flat = Filtered(Grey(20, 20, 200), p);
    EXPECT_LT(flat.at<cv::Vec4b>(0, 0)[0], 255);
    EXPECT_EQ(flat.at<cv::Vec4b>(10, 10)[0], 255);

    // A radius far beyond the picture still ends with the picture's size.
    p.blurRadius = 32767;
    // The largest 16-bit setting is a radius of 327.67, many times the 12x9 picture.
    EXPECT_EQ(Filtered(Grey(12, 9, 100), p).size(), cv::Size(12, 9));
}

// Each filter alone, over pictures with flat areas, gradients, hard edges, noise and every degree of
// transparency, at everyday and extreme settings: every output byte within one step of the float filter's.
TEST(FilterChain, EachFilterStaysWithinOneStepOfTheFloatFilter)
{
    // The noise and translucent pictures draw from this one generator in the order they are
    // listed, so moving or adding a picture changes the content of those after it.
    cv::RNG rng(25);
    auto opaqueNoise = [&](int, int) {
        return cv::Vec4b(255, uint8_t(rng.uniform(0, 256)), uint8_t(rng.uniform(0, 256)),
                         uint8_t(rng.uniform(0, 256)));
    };
    // Colours are premultiplied, so none may exceed its pixel's alpha: uniform(0, a + 1) gives 0
    // to a. Column 0 is fully transparent, its top corner included, and the rest of row 0 is
    // opaque.
    auto translucent = [&](int x, int y) {
        const auto a = uint8_t(x == 0 ? 0 : y == 0 ? 255 : rng.uniform(0, 256));
        return cv::Vec4b(a, uint8_t(rng.uniform(0, a + 1)), uint8_t(rng.uniform(0, a + 1)),
                         uint8_t(rng.uniform(0, a + 1)));
    };
    const std::vector<std::pair<std::string, cv::Mat>> pictures = {
        {"gradients", Colourful(67, 43)},
        {"noise", Picture(64, 48, opaqueNoise)},
        {"translucent", Picture(41, 37, translucent)},
        {"black", Grey(24, 16, 0)},
        {"white", Grey(24, 16, 255)},
        {"hard edges", Picture(40, 30, [](int x, int y) {
             // Squares of three pixels, with green opposite to red and blue, so every edge is a
             // full step from 0 to 255 in each colour, in both directions.
             const uint8_t v = ((x / 3 + y / 3) % 2) ? 255 : 0;
             return cv::Vec4b(255, v, uint8_t(255 - v), v);
         })},
    };

    std::vector<std::pair<std::string, Parameters>> cases;
    // Each case starts from default parameters and sets one filter's values, so a failure points
    // to that filter alone.
    auto add = [&](const std::string& name, const std::function<void(Parameters&)>& set) {
        Parameters p;
        set(p);
        cases.emplace_back(name, p);
    };
    // The smallest result is 10% of the 24x16 pictures, cut to 2x1 pixels.
    for (int16_t v : {10, 33, 50, 75, 99, 100, 150, 250, -50})
        add("scale " + std::to_string(v), [v](Parameters& p) { p.DoScale = true, p.scaleValue = v; });
    // Ten units are one EV and 100 is none, so the ends of the 16-bit range ask for more than 3200
    // EV up or down, where overflow and clamping must agree with the float filter.
    for (int16_t v : {-32768, 0, 50, 90, 100, 105, 110, 150, 32767})
        add("exposure " + std::to_string(v), [v](Parameters& p) { p.doExposure = true, p.exposure = v; });
    // Each triple is highlight, shadow and radius. The last two put the ends of the 16-bit range
    // against each other.
    for (auto [h, s, r] : std::vector<std::array<int16_t, 3>>{
             {100, 100, 0}, {20, 0, 0}, {20, 200, 20}, {100, 150, 20}, {60, 200, 100}, {0, 0, 5}, {-32768, 32767, 0},
             {32767, -32768, 32767}}) {
        add("shadows " + std::to_string(h) + "/" + std::to_string(s) + "/" + std::to_string(r), [=](Parameters& p) {
            p.DoShadows = true, p.highlightAmount = h, p.shadowAmount = s, p.shadowRadiusAmount = r;
        });
    }
    // Each triple is brightness, contrast and saturation, with 100 as neutral, so 100/100/0 takes
    // out the colour and leaves the rest alone.
    for (auto [b, c, s] : std::vector<std::array<int16_t, 3>>{
             {100, 100, 100}, {110, 120, 130}, {175, 300, 0}, {75, 25, 200}, {120, 150, 100}, {100, 100, 0},
             {32767, -32768, 32767}, {-32768, 32767, -32768}}) {
        add("levels " + std::to_string(b) + "/" + std::to_string(c) + "/" + std::to_string(s), [=](Parameters& p) {
            p.DoLevels = true, p.brightness = b, p.contrast = c, p.saturation = s;
        });
    }
    // Each pair is noise level and sharpness. 0/200 and 100/0 set one of the two to zero, so each
    // half of the filter is also measured mostly by itself.
    for (auto [l, s] : std::vector<std::array<int16_t, 2>>{
             {20, 40}, {0, 200}, {100, 0}, {1000, 100}, {5, 200}, {32767, -32768}, {-32768, 32767}}) {
        add("denoise " + std::to_string(l) + "/" + std::to_string(s),
            [=](Parameters& p) { p.DoDenoise = true, p.NoiseLevel = l, p.noiseSharpness = s; });
    }
    // The radius is in hundredths: 1 is a radius of 0.01, and 2000 is one of 20, more than the
    // height of the 24x16 pictures.
    for (int16_t v : {0, 1, 50, 100, 250, 2000, -50})
        add("blur " + std::to_string(v), [v](Parameters& p) { p.blur = true, p.blurRadius = v; });

    for (const auto& [pictureName, picture] : pictures) {
        cv::Mat reference;
        // The float picture is made once and shared by all cases of this picture. It is told that
        // the colours are premultiplied, as the working pixels are.
        ASSERT_TRUE(FloatReference::FromRows(picture.data, picture.cols, picture.rows, int(picture.step),
                                             PrismelChannel::kPremultipliedFirst, reference));
        for (const auto& [caseName, p] : cases) {
            SCOPED_TRACE(pictureName + ", " + caseName);
            // Copying a cv::Mat shares its pixels, so without the clone the cases after a negative
            // scale would start from a turned picture.
            const cv::Mat expected = FloatReference::Apply(reference.clone(), p); // a negative scale turns its frame
            std::vector<uint8_t> want(expected.total() * 4);
            FloatReference::RenderARGB(expected, want.data());
            const cv::Mat got = Filtered(picture, p);
            // This has to stop the test on a mismatch, because the loop below indexes the result
            // by the expected picture's length.
            ASSERT_EQ(got.size(), expected.size());
            int worst = 0, off = 0, first = -1;
            const std::vector<uint8_t> have = Bytes(got);
            for (size_t i = 0; i < want.size(); ++i) {
                const int d = std::abs(int(have[i]) - int(want[i]));
                worst = std::max(worst, d);
                // Counts the bytes that are too far off and keeps the offset of the first. Divided
                // by 4, the offset gives the pixel and the remainder its channel: byte 273 in the
                // 67-wide picture is pixel 68, so row 1, column 1, red.
                off += d > 1;
                if (d > 1 && first < 0)
                    first = int(i);
            }
            EXPECT_LE(worst, 1) << off << " bytes more than one step away, the first at byte " << first << ": "
                                << int(have[size_t(std::max(first, 0))]) << " against "
                                << int(want[size_t(std::max(first, 0))]);
        }
    }
}
