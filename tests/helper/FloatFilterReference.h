// The filters as they were first written: 32-bit floats per channel, premultiplied R,G,B,A in 0..1. Kept
// only as the yardstick the 8-bit filters are measured against.
#pragma once

#include "helper/PrismelChannel.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace FloatReference {

using PrismelChannel::Parameters;

// Rec. 709 luma weights, as the colour filters use them.
constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

inline float Clamp01(float v)
{
    return std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
}

inline float ToLinearExact(float c)
{
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

inline float ToEncodedExact(float l)
{
    return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.f / 2.4f) - 0.055f;
}

// The sRGB curves over 0..1, tabled at 65,536 steps and interpolated: far inside an 8-bit step of the exact
// curve, and a pow per channel and pixel is most of the exposure filter's time.
class Curve
{
public:
    explicit Curve(float (*f)(float)) : table_(kSteps + 2)
    {
        for (int i = 0; i <= kSteps + 1; ++i)
            table_[size_t(i)] = f(std::min(1.f, float(i) / kSteps));
    }
    float operator()(float v) const
    {
        if (!(v > 0.f))
            return table_[0];
        if (v >= 1.f)
            return table_[kSteps];
        const float at = v * kSteps;
        const int i = int(at);
        const float t = at - float(i);
        return table_[size_t(i)] + t * (table_[size_t(i) + 1] - table_[size_t(i)]);
    }

private:
    static constexpr int kSteps = 65536;
    std::vector<float> table_;
};

inline float ToLinear(float c)
{
    static const Curve curve(ToLinearExact);
    return curve(c);
}

inline float ToEncoded(float l)
{
    static const Curve curve(ToEncodedExact);
    return curve(l);
}

// Runs body(y) for every row, rows split over OpenCV's worker threads (each row is independent).
template <class F>
inline void ForEachRow(int rows, F body)
{
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y)
            body(y);
    });
}

// Runs f(r, g, b, x, y) on the straight (unpremultiplied) colour of every visible pixel and stores the result
// clamped to 0..1, premultiplied again.
template <class F>
inline void ForEachStraight(cv::Mat& img, F f)
{
    ForEachRow(img.rows, [&](int y) {
        auto* px = img.ptr<cv::Vec4f>(y);
        for (int x = 0; x < img.cols; ++x) {
            const float a = px[x][3];
            if (!(a > 0.f))
                continue;
            float r = px[x][0] / a, g = px[x][1] / a, b = px[x][2] / a;
            f(r, g, b, x, y);
            px[x][0] = Clamp01(r) * a, px[x][1] = Clamp01(g) * a, px[x][2] = Clamp01(b) * a;
        }
    });
}

// A Gaussian of standard deviation sigma reaches ceil(3 sigma) pixels a side. Its taps are normalised over
// that full reach, then cut to maxHalf a side; with `renormalise` the cut taps are scaled to sum to 1 again.
inline cv::Mat GaussianTaps(double sigma, int maxHalf, bool renormalise)
{
    const int half = int(std::ceil(3.0 * sigma));
    const int cut = std::max(0, std::min(half, maxHalf));
    cv::Mat taps(2 * cut + 1, 1, CV_32F);
    double sum = 0, full = 0;
    for (int i = -half; i <= half; ++i)
        full += std::exp(-0.5 * (i / sigma) * (i / sigma));
    for (int i = -cut; i <= cut; ++i) {
        const double w = std::exp(-0.5 * (i / sigma) * (i / sigma)) / full;
        taps.at<float>(i + cut) = float(w);
        sum += w;
    }
    if (renormalise && sum > 0)
        taps /= sum;
    return taps;
}

inline void SeparableGaussian(const cv::Mat& src, cv::Mat& dst, double sigma, int border, bool renormalise)
{
    const cv::Mat taps = GaussianTaps(sigma, std::max(src.cols, src.rows), renormalise);
    cv::sepFilter2D(src, dst, -1, taps, taps, cv::Point(-1, -1), 0, border);
}

// Scale: the affine transform x' = s x, y' = s y with s = scaleValue / 100 (a negative s also turns the
// picture by 180 degrees). The scaled picture covers ceil(|s| W) x ceil(|s| H) pixels and is drawn stretched
// over a rectangle 2 pixels wider and taller than the output (trunc(|s| W) x trunc(|s| H)) from its
// bottom-left corner, so its top two rows and right two columns fall outside, together with the partly
// covered row and column that a fractional size leaves. Done as one inverse-mapped bilinear warp.
inline cv::Mat Scale(const cv::Mat& in, int16_t scaleValue, int outW, int outH)
{
    cv::Mat src = in;
    if (scaleValue < 0)
        cv::flip(in, src, -1);
    const double s = std::abs(double(scaleValue)) / 100.0;
    const double cgW = std::ceil(std::abs(double(in.cols) * scaleValue) / 100.0);
    const double cgH = std::ceil(std::abs(double(in.rows) * scaleValue) / 100.0);
    const double a = cgW / ((outW + 2) * s);
    const double c = cgH / ((outH + 2) * s);
    const double b = 0.5 * a - 0.5;
    const double d = in.rows - cgH / s + 2.5 * c - 0.5;
    const cv::Matx23d inverse(a, 0, b, 0, c, d);
    cv::Mat out;
    cv::warpAffine(src, out, inverse, cv::Size(outW, outH), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
}

// Exposure: EV = exposure / 10 - 10; each channel in linear light is multiplied by 2^EV.
inline void Exposure(cv::Mat& img, int16_t exposure)
{
    const double gain = std::exp2(exposure / 10.0 - 10.0);
    auto apply = [gain](float c) {
        if (!(c > 0.f))
            return 0.f;
        return ToEncoded(float(std::min(1.0, ToLinear(c) * gain)));
    };
    ForEachStraight(img, [&](float& r, float& g, float& b, int, int) {
        r = apply(r), g = apply(g), b = apply(b);
    });
}

// Highlight and shadow: luminance L, mask M = L blurred with a Gaussian of the radius (radius = amount / 10,
// M = L at radius 0); with h = highlightAmount / 100 and s = shadowAmount / 100 - 1:
// L1 = L - (1 - h) M^2 L darkens the bright parts, L2 = L1 + s (1 - M)^2 (s >= 0 ? 1 - L1 : L1) lifts or
// deepens the dark parts; the colour is scaled by L2 / L (shifted by L2 - L where L is black).
inline void HighlightShadow(cv::Mat& img, int16_t highlight, int16_t shadow, int16_t radiusAmount)
{
    const double h = highlight / 100.0, s = shadow / 100.0 - 1.0, radius = radiusAmount / 10.0;
    cv::Mat luma(img.size(), CV_32F, cv::Scalar(0));
    ForEachRow(img.rows, [&](int y) {
        const auto* px = img.ptr<cv::Vec4f>(y);
        auto* l = luma.ptr<float>(y);
        for (int x = 0; x < img.cols; ++x) {
            const float a = px[x][3];
            l[x] = a > 0.f ? (kLumaR * px[x][0] + kLumaG * px[x][1] + kLumaB * px[x][2]) / a : 0.f;
        }
    });
    cv::Mat mask = luma;
    if (radius > 0)
        SeparableGaussian(luma, mask, radius, cv::BORDER_REPLICATE, true);
    ForEachStraight(img, [&](float& r, float& g, float& b, int x, int y) {
        const double L = kLumaR * r + kLumaG * g + kLumaB * b;
        const double M = std::clamp(double(mask.at<float>(y, x)), 0.0, 1.0);
        const double L1 = L - (1.0 - h) * M * M * L;
        const double L2 = L1 + s * (1.0 - M) * (1.0 - M) * (s >= 0 ? 1.0 - L1 : L1);
        if (L > 1e-6) {
            const float k = float(L2 / L);
            r *= k, g *= k, b *= k;
        } else {
            const float add = float(L2 - L);
            r += add, g += add, b += add;
        }
    });
}

// Colour controls: grey = Rec. 709 luma; c = grey + saturation (c - grey); c += brightness;
// c = (c - 0.5) contrast + 0.5, with brightness = (v - 100) / 100, contrast and saturation = v / 100.
inline void ColorControls(cv::Mat& img, int16_t brightness, int16_t contrast, int16_t saturation)
{
    const float br = float((brightness - 100) / 100.0), co = float(contrast / 100.0),
                sa = float(saturation / 100.0);
    ForEachStraight(img, [&](float& r, float& g, float& b, int, int) {
        const float grey = kLumaR * r + kLumaG * g + kLumaB * b;
        r = ((grey + sa * (r - grey)) + br - 0.5f) * co + 0.5f;
        g = ((grey + sa * (g - grey)) + br - 0.5f) * co + 0.5f;
        b = ((grey + sa * (b - grey)) + br - 0.5f) * co + 0.5f;
    });
}

// Noise reduction: S = the picture smoothed by a Gaussian of radius 1, D = picture - S; a pixel whose
// luma(D) stays under the level (NoiseLevel / 1000) becomes S, any other is sharpened to
// picture + sharpness D (sharpness = noiseSharpness / 100).
inline void NoiseReduction(cv::Mat& img, int16_t noiseLevel, int16_t sharpness)
{
    const float level = float(noiseLevel / 1000.0), sharp = float(sharpness / 100.0);
    cv::Mat smooth;
    cv::GaussianBlur(img, smooth, cv::Size(0, 0), 1.0, 1.0, cv::BORDER_REPLICATE);
    ForEachRow(img.rows, [&](int y) {
        auto* px = img.ptr<cv::Vec4f>(y);
        const auto* sm = smooth.ptr<cv::Vec4f>(y);
        for (int x = 0; x < img.cols; ++x) {
            const cv::Vec4f d = px[x] - sm[x];
            const float dl = kLumaR * d[0] + kLumaG * d[1] + kLumaB * d[2];
            if (std::abs(dl) < level) {
                px[x] = sm[x];
            } else {
                cv::Vec4f v = px[x] + sharp * d;
                const float a = Clamp01(v[3]);
                for (int c = 0; c < 3; ++c)
                    v[c] = std::clamp(v[c], 0.f, a);
                v[3] = a;
                px[x] = v;
            }
        }
    });
}

// Gaussian blur of standard deviation blurRadius / 100 over the premultiplied picture, with everything
// outside it transparent: the blurred picture grows by 2 ceil(3 sigma) pixels (the blur margin), and that
// growth is cut away evenly on every side, so the result keeps the picture's size and place. Taps that could
// only fall outside the picture are left out, which changes nothing.
inline void Blur(cv::Mat& img, int16_t blurRadius)
{
    const double sigma = blurRadius / 100.0;
    if (!(sigma > 0))
        return;
    cv::Mat out;
    SeparableGaussian(img, out, sigma, cv::BORDER_CONSTANT, false);
    img = out;
}


inline void OutputSize(int width, int height, const Parameters& p, int64_t& outWidth, int64_t& outHeight)
{
    if (p.DoScale) {
        // Whole-number products divided once, so an exact result is never cut one pixel short.
        outWidth = int64_t(std::trunc(std::abs(double(width) * p.scaleValue) / 100.0));
        outHeight = int64_t(std::trunc(std::abs(double(height) * p.scaleValue) / 100.0));
    } else {
        outWidth = width;
        outHeight = height;
    }
}

inline cv::Mat Apply(const cv::Mat& frame, const Parameters& p)
{
    int64_t outW = 0, outH = 0;
    OutputSize(frame.cols, frame.rows, p, outW, outH);
    if (outW < 1 || outH < 1 || frame.empty())
        throw std::runtime_error("the filtered picture is empty");

    // The filters below the scale work in place; the frame is copied only when one of them runs.
    const bool inPlace = p.doExposure || p.DoShadows || p.DoLevels || p.DoDenoise;
    cv::Mat img = p.DoScale ? Scale(frame, p.scaleValue, int(outW), int(outH)) : inPlace ? frame.clone() : frame;
    // "VFlip" is turned by Orlamere, not here.
    if (p.doExposure)
        Exposure(img, p.exposure);
    if (p.DoShadows)
        HighlightShadow(img, p.highlightAmount, p.shadowAmount, p.shadowRadiusAmount);
    if (p.DoLevels)
        ColorControls(img, p.brightness, p.contrast, p.saturation);
    if (p.DoDenoise)
        NoiseReduction(img, p.NoiseLevel, p.noiseSharpness);
    if (p.blur)
        Blur(img, p.blurRadius);
    return img;
}

inline void RenderARGB(const cv::Mat& picture, uint8_t* out)
{
    auto byte = [](float v) { return uint8_t(Clamp01(v) * 255.f + 0.5f); };
    ForEachRow(picture.rows, [&](int y) {
        const auto* px = picture.ptr<cv::Vec4f>(y);
        uint8_t* row = out + size_t(y) * size_t(picture.cols) * 4;
        for (int x = 0; x < picture.cols; ++x) {
            const float a = Clamp01(px[x][3]);
            row[4 * x] = byte(a);
            row[4 * x + 1] = byte(std::min(px[x][0], a));
            row[4 * x + 2] = byte(std::min(px[x][1], a));
            row[4 * x + 3] = byte(std::min(px[x][2], a));
        }
    });
}

inline bool RowsLayoutSupported(uint8_t alphaInfo)
{
    using namespace PrismelChannel;
    return alphaInfo == kPremultipliedLast || alphaInfo == kPremultipliedFirst || alphaInfo == kNoneSkipLast ||
           alphaInfo == kNoneSkipFirst;
}

inline bool FromRows(const uint8_t* rows, int width, int height, int bytesPerRow, uint8_t alphaInfo, cv::Mat& out)
{
    using namespace PrismelChannel;
    // The layouts a bitmap context takes for 8-bit RGB: four bytes a pixel, alpha premultiplied or skipped.
    int alpha = -1, first = -1;
    switch (alphaInfo) {
    case kPremultipliedLast: alpha = 3, first = 0; break;
    case kPremultipliedFirst: alpha = 0, first = 1; break;
    case kNoneSkipLast: first = 0; break;
    case kNoneSkipFirst: first = 1; break;
    default: return false;
    }
    if (width < 1 || height < 1 || int64_t(bytesPerRow) < int64_t(width) * 4)
        return false;
    out.create(height, width, CV_32FC4);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = rows + size_t(y) * size_t(bytesPerRow);
        auto* px = out.ptr<cv::Vec4f>(y);
        for (int x = 0; x < width; ++x) {
            const uint8_t* s = row + 4 * x;
            const float a = alpha >= 0 ? s[alpha] / 255.f : 1.f;
            // Premultiplied input keeps its colour as it is; a colour above its alpha is cut to it.
            for (int c = 0; c < 3; ++c)
                px[x][c] = std::min(s[first + c] / 255.f, a);
            px[x][3] = a;
        }
    }
    return true;
}

inline cv::Mat FromRGBA8(const uint8_t* rgba, int width, int height)
{
    cv::Mat bytes(height, width, CV_8UC4, const_cast<uint8_t*>(rgba));
    cv::Mat out;
    bytes.convertTo(out, CV_32FC4, 1.0 / 255.0);
    return out;
}

} // namespace FloatReference
