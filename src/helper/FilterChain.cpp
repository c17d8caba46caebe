#include "helper/FilterChain.h"

#include "helper/Prismel.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstddef>
#include <vector>

namespace Prismel::FilterChain {

using PrismelChannel::Parameters;

namespace {

// Byte order of a working pixel.
constexpr int kA = 0, kR = 1, kG = 2, kB = 3;

// Rec. 709 luma weights, as the colour filters use them.
constexpr float kLumaR = 0.2126f, kLumaG = 0.7152f, kLumaB = 0.0722f;

float Clamp01(float v)
{
    return std::isnan(v) ? 0.f : std::clamp(v, 0.f, 1.f);
}

// A value in 0..1 as its byte, rounded to the nearest.
uint8_t Byte(float v)
{
    return uint8_t(Clamp01(v) * 255.f + 0.5f);
}

// Every byte as a value in 0..1.
const std::array<float, 256>& Unit()
{
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i)
            t[size_t(i)] = float(i) / 255.f;
        return t;
    }();
    return table;
}

float ToLinearExact(float c)
{
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

float ToEncodedExact(float l)
{
    return l <= 0.0031308f ? 12.92f * l : 1.055f * std::pow(l, 1.f / 2.4f) - 0.055f;
}

// The sRGB curves over 0..1, tabled at 65,536 steps and interpolated: far inside an 8-bit step of the exact
// curve, and cheap for the pixels that cannot take a byte table.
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

float ToLinear(float c)
{
    static const Curve curve(ToLinearExact);
    return curve(c);
}

float ToEncoded(float l)
{
    static const Curve curve(ToEncodedExact);
    return curve(l);
}

// Runs body(y) for every row, rows split over OpenCV's worker threads (each row is independent).
template <class F>
void ForEachRow(int rows, F body)
{
    cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y)
            body(y);
    });
}

// Runs f(a, r, g, b, x, y, count) on the pixels of every row in groups of four, through OpenCV's SIMD types:
// the channels as floats in byte units (0..255), (x, y) the group's first pixel, count how many of its pixels are
// real (a row's last group may be short; its other lanes are zero). What f leaves in the channels is stored
// rounded to bytes.
template <class F>
void ForEachPixelGroup(cv::Mat& img, F f)
{
    using namespace cv;
    auto sixteen = [&f](uint8_t* px, int x, int y, int count) {
        v_uint8x16 bytes[4];
        v_load_deinterleave(px, bytes[0], bytes[1], bytes[2], bytes[3]);
        v_float32x4 planes[4][4]; // [channel][group]
        for (int c = 0; c < 4; ++c) {
            v_uint16x8 low, high;
            v_expand(bytes[c], low, high);
            v_uint32x4 q[4];
            v_expand(low, q[0], q[1]);
            v_expand(high, q[2], q[3]);
            for (int g = 0; g < 4; ++g)
                planes[c][g] = v_cvt_f32(v_reinterpret_as_s32(q[g]));
        }
        for (int g = 0; g < 4 && 4 * g < count; ++g)
            f(planes[kA][g], planes[kR][g], planes[kG][g], planes[kB][g], x + 4 * g, y, std::min(4, count - 4 * g));
        for (int c = 0; c < 4; ++c)
            bytes[c] = v_pack_u(v_pack(v_round(planes[c][0]), v_round(planes[c][1])),
                                v_pack(v_round(planes[c][2]), v_round(planes[c][3])));
        v_store_interleave(px, bytes[0], bytes[1], bytes[2], bytes[3]);
    };
    ForEachRow(img.rows, [&](int y) {
        uint8_t* row = img.ptr<uint8_t>(y);
        int x = 0;
        for (; x + 16 <= img.cols; x += 16)
            sixteen(row + 4 * x, x, y, 16);
        if (x < img.cols) {
            uint8_t tail[64] = {};
            const size_t bytes = size_t(img.cols - x) * 4;
            std::memcpy(tail, row + 4 * x, bytes);
            sixteen(tail, x, y, img.cols - x);
            std::memcpy(row + 4 * x, tail, bytes);
        }
    });
}

// Four consecutive floats of a row, zero past `count`.
cv::v_float32x4 Load4(const float* p, int count)
{
    if (count == 4)
        return cv::v_load(p);
    float lanes[4] = {};
    std::copy_n(p, count, lanes);
    return cv::v_load(lanes);
}

// Runs the curve f on each colour channel: opaque pixels through a table of its 256 results, the others
// (straight colour, premultiplied again) through f itself.
template <class F>
void PerChannel(cv::Mat& img, F f)
{
    const auto& unit = Unit();
    std::array<uint8_t, 256> table{};
    for (int v = 0; v < 256; ++v)
        table[size_t(v)] = Byte(f(unit[size_t(v)]));
    ForEachRow(img.rows, [&](int y) {
        uint8_t* px = img.ptr<uint8_t>(y);
        for (int x = 0; x < img.cols; ++x, px += 4) {
            if (px[kA] == 255) {
                px[kR] = table[px[kR]], px[kG] = table[px[kG]], px[kB] = table[px[kB]];
            } else if (px[kA] != 0) {
                const float a = unit[px[kA]];
                for (int c = kR; c <= kB; ++c)
                    px[c] = Byte(Clamp01(f(unit[px[c]] / a)) * a);
            }
        }
    });
}

// A Gaussian of standard deviation sigma reaches ceil(3 sigma) pixels a side. Its taps are normalised over
// that full reach, then cut to maxHalf a side; with `renormalise` the cut taps are scaled to sum to 1 again.
cv::Mat GaussianTaps(double sigma, int maxHalf, bool renormalise)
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

// A separable filter into floats (OpenCV's 8-bit smoothing path would round the taps to 1/256), in bands
// of rows on OpenCV's worker threads: each band reads its neighbours' rows from the whole picture, so the
// result is the whole picture's.
void SeparableFilter(const cv::Mat& src, cv::Mat& dst, const cv::Mat& taps, int border)
{
    dst.create(src.size(), CV_MAKETYPE(CV_32F, src.channels()));
    const int bands = std::clamp(src.rows / 32, 1, std::max(1, cv::getNumThreads()));
    cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& r) {
        for (int band = r.start; band < r.end; ++band) {
            const cv::Range rows(src.rows * band / bands, src.rows * (band + 1) / bands);
            cv::Mat out = dst.rowRange(rows);
            cv::sepFilter2D(src.rowRange(rows), out, CV_32F, taps, taps, cv::Point(-1, -1), 0, border);
        }
    });
}

void SeparableGaussian(const cv::Mat& src, cv::Mat& dst, double sigma, int border, bool renormalise)
{
    SeparableFilter(src, dst, GaussianTaps(sigma, std::max(src.cols, src.rows), renormalise), border);
}

// Where a bilinear warp samples along one axis: the sample's whole pixel and its 1/32 fraction, the
// coordinate fixed as OpenCV's warpAffine fixes it (the float filters warped through it), so that the
// sampling points are the same.
struct Sample
{
    int at;
    int fraction; // 0..32
};
constexpr int kFractionBits = 5, kCoordinateBits = 10;

// OpenCV rounds a column's offset and step apart, a row's coordinate as a whole.
std::vector<Sample> Samples(int count, double scale, double offset, bool roundApart)
{
    std::vector<Sample> samples(static_cast<size_t>(count));
    constexpr int half = 1 << (kCoordinateBits - kFractionBits - 1);
    for (int i = 0; i < count; ++i) {
        const int coordinate = roundApart ? cvRound(offset * (1 << kCoordinateBits)) + cvRound(scale * i * (1 << kCoordinateBits))
                                          : cvRound((scale * i + offset) * (1 << kCoordinateBits));
        const int fixed = (coordinate + half) >> (kCoordinateBits - kFractionBits);
        samples[size_t(i)] = {fixed >> kFractionBits, fixed & ((1 << kFractionBits) - 1)};
    }
    return samples;
}

// Scale: the affine transform x' = s x, y' = s y with s = scaleValue / 100 (a negative s also turns the
// picture by 180 degrees). The scaled picture covers ceil(|s| W) x ceil(|s| H) pixels and is drawn stretched
// over a rectangle 2 pixels wider and taller than the output (trunc(|s| W) x trunc(|s| H)) from its
// bottom-left corner, so its top two rows and right two columns fall outside, together with the partly
// covered row and column that a fractional size leaves. Done as one inverse-mapped bilinear warp, whose two
// axes are independent: each output pixel mixes four source pixels (transparent outside the picture) with
// weights in 1/32 steps, summed exactly in integers: first along x for the two source rows, then along y.
void Scale(const cv::Mat& in, int16_t scaleValue, int outW, int outH, cv::Mat& out, cv::Mat& flipped)
{
    const cv::Mat* src = &in;
    if (scaleValue < 0) {
        cv::flip(in, flipped, -1);
        src = &flipped;
    }
    const double s = std::abs(double(scaleValue)) / 100.0;
    const double cgW = std::ceil(std::abs(double(in.cols) * scaleValue) / 100.0);
    const double cgH = std::ceil(std::abs(double(in.rows) * scaleValue) / 100.0);
    const double a = cgW / ((outW + 2) * s);
    const double c = cgH / ((outH + 2) * s);
    const double b = 0.5 * a - 0.5;
    const double d = in.rows - cgH / s + 2.5 * c - 0.5;
    const std::vector<Sample> columns = Samples(outW, a, b, true), rows = Samples(outH, c, d, false);
    out.create(outH, outW, CV_8UC4);
    const int width = src->cols, height = src->rows;
    // A source row mixed along x: 32 x the value, transparent where the sample lies outside the picture.
    auto across = [&](int at, uint16_t* mixed) {
        if (at < 0 || at >= height) {
            std::fill_n(mixed, size_t(outW) * 4, uint16_t(0));
            return;
        }
        const uint8_t* row = src->ptr<uint8_t>(at);
        for (int x = 0; x < outW; ++x) {
            const Sample col = columns[size_t(x)];
            const int w1 = col.fraction, w0 = 32 - w1;
            const ptrdiff_t at = ptrdiff_t(4) * col.at;
            if (col.at >= 0 && col.at + 1 < width) {
                for (int ch = 0; ch < 4; ++ch)
                    mixed[4 * x + ch] = uint16_t(w0 * row[at + ch] + w1 * row[at + 4 + ch]);
            } else {
                const bool left = col.at >= 0 && col.at < width, right = col.at + 1 >= 0 && col.at + 1 < width;
                for (int ch = 0; ch < 4; ++ch)
                    mixed[4 * x + ch] = uint16_t((left ? w0 * row[at + ch] : 0) + (right ? w1 * row[at + 4 + ch] : 0));
            }
        }
    };
    cv::parallel_for_(cv::Range(0, outH), [&](const cv::Range& r) {
        std::vector<uint16_t> top(size_t(outW) * 4), bottom(size_t(outW) * 4);
        int topAt = INT_MIN, bottomAt = INT_MIN; // the source rows the buffers hold
        for (int y = r.start; y < r.end; ++y) {
            const Sample row = rows[size_t(y)];
            if (row.at == bottomAt) { // going down: the last bottom row is this top row
                std::swap(top, bottom);
                std::swap(topAt, bottomAt);
            }
            if (topAt != row.at)
                across(topAt = row.at, top.data());
            if (bottomAt != row.at + 1)
                across(bottomAt = row.at + 1, bottom.data());
            const int w1 = row.fraction, w0 = 32 - w1;
            uint8_t* to = out.ptr<uint8_t>(y);
            for (size_t i = 0; i < top.size(); ++i)
                to[i] = uint8_t((w0 * top[i] + w1 * bottom[i] + 512) >> 10);
        }
    });
}

// Exposure: EV = exposure / 10 - 10; each channel in linear light is multiplied by 2^EV.
void Exposure(cv::Mat& img, int16_t exposure)
{
    const double gain = std::exp2(exposure / 10.0 - 10.0);
    PerChannel(img, [gain](float c) {
        if (!(c > 0.f))
            return 0.f;
        return ToEncoded(float(std::min(1.0, ToLinear(c) * gain)));
    });
}

// Highlight and shadow: luminance L, mask M = L blurred with a Gaussian of the radius (radius = amount / 10,
// M = L at radius 0); with h = highlightAmount / 100 and s = shadowAmount / 100 - 1:
// L1 = L - (1 - h) M^2 L darkens the bright parts, L2 = L1 + s (1 - M)^2 (s >= 0 ? 1 - L1 : L1) lifts or
// deepens the dark parts; the colour is scaled by L2 / L (shifted by L2 - L where L is black).
void HighlightShadow(cv::Mat& img, int16_t highlight, int16_t shadow, int16_t radiusAmount, Workspace& work)
{
    const auto h = float(highlight / 100.0), s = float(shadow / 100.0 - 1.0);
    const double radius = radiusAmount / 10.0;
    Fit(work.luma, work.lumaStore, img.rows, img.cols, CV_32F);
    // Straight luma (the 255s cancel); the pixels go back unchanged.
    ForEachPixelGroup(img, [&](cv::v_float32x4& a, cv::v_float32x4& r, cv::v_float32x4& g, cv::v_float32x4& b, int x,
                               int y, int count) {
        using namespace cv;
        const v_float32x4 weighted = v_setall_f32(kLumaR) * r + v_setall_f32(kLumaG) * g + v_setall_f32(kLumaB) * b;
        const v_float32x4 visible = a > v_setzero_f32();
        float lanes[4];
        v_store(lanes, v_select(visible, weighted / v_select(visible, a, v_setall_f32(1.f)), v_setzero_f32()));
        std::copy_n(lanes, count, work.luma.ptr<float>(y) + x);
    });
    const cv::Mat* mask = &work.luma;
    if (radius > 0) {
        Fit(work.mask, work.maskStore, img.rows, img.cols, CV_32F);
        SeparableGaussian(work.luma, work.mask, radius, cv::BORDER_REPLICATE, true);
        mask = &work.mask;
    }
    // The straight colour scaled by k and shifted by add, premultiplied: P' = P k + add A, held to 0..A.
    ForEachPixelGroup(img, [&](cv::v_float32x4& a, cv::v_float32x4& r, cv::v_float32x4& g, cv::v_float32x4& b, int x,
                               int y, int count) {
        using namespace cv;
        const v_float32x4 one = v_setall_f32(1.f), zero = v_setzero_f32();
        const v_float32x4 L = Load4(work.luma.ptr<float>(y) + x, count);
        const v_float32x4 M = v_min(v_max(Load4(mask->ptr<float>(y) + x, count), zero), one);
        const v_float32x4 L1 = L - v_setall_f32(1.f - h) * M * M * L;
        const v_float32x4 L2 = L1 + v_setall_f32(s) * (one - M) * (one - M) * (s >= 0 ? one - L1 : L1);
        const v_float32x4 black = L <= v_setall_f32(1e-6f);
        const v_float32x4 k = v_select(black, one, L2 / v_select(black, one, L));
        const v_float32x4 add = v_select(black, (L2 - L) * a, zero); // premultiplied, in byte units
        r = v_min(v_max(r * k + add, zero), a);
        g = v_min(v_max(g * k + add, zero), a);
        b = v_min(v_max(b * k + add, zero), a);
    });
}

// Colour controls: grey = Rec. 709 luma; c = grey + saturation (c - grey); c += brightness;
// c = (c - 0.5) contrast + 0.5, with brightness = (v - 100) / 100, contrast and saturation = v / 100.
// At saturation 1 the channels are independent, and brightness and contrast are one table; otherwise the
// controls are one affine map, which in premultiplied terms reads P' = co sa P + co (1 - sa) grey(P) +
// ((br - 0.5) co + 0.5) A, held to 0..A.
void ColorControls(cv::Mat& img, int16_t brightness, int16_t contrast, int16_t saturation)
{
    const float br = float((brightness - 100) / 100.0), co = float(contrast / 100.0),
                sa = float(saturation / 100.0);
    if (saturation == 100)
        return PerChannel(img, [&](float c) { return (c + br - 0.5f) * co + 0.5f; });
    const float own = co * sa, fromGrey = co * (1.f - sa), lift = (br - 0.5f) * co + 0.5f;
    ForEachPixelGroup(img, [&](cv::v_float32x4& a, cv::v_float32x4& r, cv::v_float32x4& g, cv::v_float32x4& b, int,
                               int, int) {
        using namespace cv;
        const v_float32x4 zero = v_setzero_f32(), scale = v_setall_f32(own);
        const v_float32x4 common = v_setall_f32(fromGrey) * (v_setall_f32(kLumaR) * r + v_setall_f32(kLumaG) * g +
                                                            v_setall_f32(kLumaB) * b) +
                                   v_setall_f32(lift) * a;
        r = v_min(v_max(scale * r + common, zero), a);
        g = v_min(v_max(scale * g + common, zero), a);
        b = v_min(v_max(scale * b + common, zero), a);
    });
}

// Noise reduction: S = the picture smoothed by a Gaussian of radius 1, D = picture - S; a pixel whose
// luma(D) stays under the level (NoiseLevel / 1000) becomes S, any other is sharpened to
// picture + sharpness D (sharpness = noiseSharpness / 100). S is taken in floats: a pixel's side of the
// level must not depend on rounding.
void NoiseReduction(cv::Mat& img, int16_t noiseLevel, int16_t sharpness, Workspace& work)
{
    const float level = float(noiseLevel / 1000.0), sharp = float(sharpness / 100.0);
    static const cv::Mat taps = cv::getGaussianKernel(9, 1.0, CV_32F);
    Fit(work.smooth, work.smoothStore, img.rows, img.cols, CV_MAKETYPE(CV_32F, img.channels()));
    SeparableFilter(img, work.smooth, taps, cv::BORDER_REPLICATE);
    ForEachPixelGroup(img, [&](cv::v_float32x4& a, cv::v_float32x4& r, cv::v_float32x4& g, cv::v_float32x4& b, int x,
                               int y, int count) {
        using namespace cv;
        // Byte units throughout: the level and the sums scale with 255.
        v_float32x4 smooth[4];
        const float* sm = work.smooth.ptr<float>(y) + 4 * x;
        if (count == 4) {
            v_load_deinterleave(sm, smooth[0], smooth[1], smooth[2], smooth[3]);
        } else {
            float lanes[16] = {};
            std::copy_n(sm, 4 * count, lanes);
            v_load_deinterleave(lanes, smooth[0], smooth[1], smooth[2], smooth[3]);
        }
        v_float32x4* p[4] = {&a, &r, &g, &b};
        v_float32x4 d[4];
        for (int c = 0; c < 4; ++c)
            d[c] = *p[c] - smooth[c];
        const v_float32x4 dl = v_setall_f32(kLumaR) * d[kR] + v_setall_f32(kLumaG) * d[kG] + v_setall_f32(kLumaB) * d[kB];
        const v_float32x4 keep = v_abs(dl) < v_setall_f32(level * 255.f); // these become the smoothed pixel
        for (int c = 0; c < 4; ++c)
            *p[c] = v_select(keep, smooth[c], *p[c] + v_setall_f32(sharp) * d[c]);
        const v_float32x4 zero = v_setzero_f32();
        a = v_min(v_max(a, zero), v_setall_f32(255.f));
        for (int c = kR; c <= kB; ++c)
            *p[c] = v_min(v_max(*p[c], zero), a);
    });
}

// Gaussian blur of standard deviation blurRadius / 100 over the premultiplied picture, with everything
// outside it transparent: the blurred picture grows by 2 ceil(3 sigma) pixels (the blur margin), and that
// growth is cut away evenly on every side, so the result keeps the picture's size and place. Taps that could
// only fall outside the picture are left out, which changes nothing.
void Blur(cv::Mat& img, int16_t blurRadius, Workspace& work)
{
    const double sigma = blurRadius / 100.0;
    if (!(sigma > 0))
        return;
    Fit(work.blurred, work.blurredStore, img.rows, img.cols, CV_MAKETYPE(CV_32F, img.channels()));
    SeparableGaussian(img, work.blurred, sigma, cv::BORDER_CONSTANT, false);
    work.blurred.convertTo(img, CV_8U);
}

} // namespace

void OutputSize(int width, int height, const Parameters& p, int64_t& outWidth, int64_t& outHeight)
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

void Fit(cv::Mat& picture, cv::Mat& store, int rows, int cols, int type)
{
    // Rows of 4 KB, so that no side of the store comes near the limit of an int.
    constexpr int kRow = 4096;
    const size_t bytes = size_t(rows) * size_t(cols) * CV_ELEM_SIZE(type);
    if (!store.data || store.total() < bytes) {
        store.create(int((bytes + kRow - 1) / kRow), kRow, CV_8U);
        // A large store faults in by huge pages where the system allows it: a new helper's first 8K frame
        // otherwise spends much of its time faulting in a page at a time.
        constexpr uintptr_t kHuge = uintptr_t(2) << 20;
        const auto begin = (reinterpret_cast<uintptr_t>(store.data) + kHuge - 1) & ~(kHuge - 1);
        const auto end = (reinterpret_cast<uintptr_t>(store.data) + store.total()) & ~(kHuge - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    picture = cv::Mat(rows, cols, type, store.data);
}

void Apply(const cv::Mat& frame, const Parameters& p, Workspace& work, cv::Mat& out)
{
    int64_t outW = 0, outH = 0;
    OutputSize(frame.cols, frame.rows, p, outW, outH);
    if (outW < 1 || outH < 1 || frame.empty())
        throw RuntimeException("the filtered picture is empty");

    if (p.DoScale)
    {
        if (p.scaleValue < 0)
            Fit(work.flipped, work.flippedStore, frame.rows, frame.cols, frame.type());
        Scale(frame, p.scaleValue, int(outW), int(outH), out, work.flipped);
    }
    else if (out.data != frame.data)
        frame.copyTo(out);
    // "VFlip" is turned by Orlamere, not here.
    if (p.doExposure)
        Exposure(out, p.exposure);
    if (p.DoShadows)
        HighlightShadow(out, p.highlightAmount, p.shadowAmount, p.shadowRadiusAmount, work);
    if (p.DoLevels)
        ColorControls(out, p.brightness, p.contrast, p.saturation);
    if (p.DoDenoise)
        NoiseReduction(out, p.NoiseLevel, p.noiseSharpness, work);
    if (p.blur)
        Blur(out, p.blurRadius, work);
}

bool RowsLayoutSupported(uint8_t alphaInfo)
{
    using namespace PrismelChannel;
    return alphaInfo == kPremultipliedLast || alphaInfo == kPremultipliedFirst || alphaInfo == kNoneSkipLast ||
           alphaInfo == kNoneSkipFirst;
}

bool RowsToARGB(const uint8_t* rows, int width, int height, int bytesPerRow, uint8_t alphaInfo, uint8_t* out)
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
    ForEachRow(height, [&](int y) {
        const uint8_t* row = rows + size_t(y) * size_t(bytesPerRow);
        uint8_t* to = out + size_t(y) * size_t(width) * 4;
        for (int x = 0; x < width; ++x) {
            const uint8_t* s = row + 4 * x;
            const uint8_t a = alpha >= 0 ? s[alpha] : 255;
            to[4 * x + kA] = a;
            to[4 * x + kR] = std::min(s[first], a);
            to[4 * x + kG] = std::min(s[first + 1], a);
            to[4 * x + kB] = std::min(s[first + 2], a);
        }
    });
    return true;
}

} // namespace Prismel::FilterChain
