#include "drivers/common/RGBPacking.h"

#include <QRgb>

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace RGBPacking {

namespace {

// One row of 32-bit pixels (0xAARRGGBB words); premultiplied ones are unpremultiplied unless opaque.
template <bool Premultiplied>
void PackRow(const uint32_t* in, uint8_t* out, int width, int from)
{
    for (int x = from; x < width; ++x) {
        const QRgb p = Premultiplied ? qUnpremultiply(in[x]) : in[x];
        out[3 * x] = uint8_t(qRed(p));
        out[3 * x + 1] = uint8_t(qGreen(p));
        out[3 * x + 2] = uint8_t(qBlue(p));
    }
}

#if defined(__x86_64__)
// Four pixels a step while they are opaque (a camera's picture nearly always is); the rest one at a time.
// Each step stores sixteen bytes of which twelve are the pixels': it stops while that would pass the row.
template <bool Premultiplied>
__attribute__((target("ssse3"))) void PackRowSsse3(const uint32_t* in, uint8_t* out, int width)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    int x = 0;
    while (x + 6 <= width) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
        if (Premultiplied && _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(pixels, opaque), opaque)) != 0xFFFF) {
            PackRow<Premultiplied>(in, out, x + 4, x);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm_shuffle_epi8(pixels, order));
        }
        x += 4;
    }
    PackRow<Premultiplied>(in, out, width, x);
}
#endif

template <bool Premultiplied>
void PackWords(const QImage& picture, uint8_t* dst, qsizetype stride)
{
#if defined(__x86_64__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
#endif
    const int width = picture.width();
    for (int y = 0; y < picture.height(); ++y) {
        const auto* in = reinterpret_cast<const uint32_t*>(picture.constScanLine(y));
        uint8_t* out = dst + y * stride;
#if defined(__x86_64__)
        if (ssse3) {
            PackRowSsse3<Premultiplied>(in, out, width);
            continue;
        }
#endif
        PackRow<Premultiplied>(in, out, width, 0);
    }
}

} // namespace

bool Pack(const QImage& picture, uint8_t* dst, qsizetype stride)
{
    if (picture.isNull() || !dst || stride < qsizetype(picture.width()) * 3)
        return false;
    const int width = picture.width(), height = picture.height();
    switch (picture.format()) {
    case QImage::Format_RGB888:
        // Bottom row first: a picture just decoded has its last rows still in the cache.
        for (int y = height - 1; y >= 0; --y)
            std::memcpy(dst + y * stride, picture.constScanLine(y), size_t(width) * 3);
        return true;
    case QImage::Format_ARGB32_Premultiplied:
        PackWords<true>(picture, dst, stride);
        return true;
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
        PackWords<false>(picture, dst, stride);
        return true;
    default:
        break;
    }
    // Any other layout through Qt, in bands small enough that it converts them on this thread.
    const int band = std::max(1, int((1 << 16) / std::max(1, width)) - 1);
    for (int y = 0; y < height; y += band) {
        const QImage rows = picture.copy(0, y, width, std::min(band, height - y)).convertToFormat(QImage::Format_RGB888);
        if (rows.isNull())
            return false;
        for (int r = 0; r < rows.height(); ++r)
            std::memcpy(dst + (y + r) * stride, rows.constScanLine(r), size_t(width) * 3);
    }
    return true;
}

} // namespace RGBPacking
