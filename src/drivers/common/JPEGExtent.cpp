#include "drivers/common/JPEGExtent.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The first FF from `from` on that is followed by neither 00 (a stuffed byte) nor D0..D7 (a restart), 64 or
// 16 bytes at a time, so a scan's data is read at about the speed of memory however often it stuffs; where
// fewer than 17 bytes are left, `size - 16` or so for the byte-wise walk to finish.
qsizetype skipScanData(const unsigned char* b, qsizetype from, qsizetype size)
{
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(char(0xFF));
    const __m128i zero = _mm_setzero_si128();
    const __m128i high5 = _mm_set1_epi8(char(0xF8));
    const __m128i restart = _mm_set1_epi8(char(0xD0));
    // The FF bytes in the 16 at i that begin a marker, as a vector (i + 17 <= size).
    const auto markers = [&](qsizetype i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 1));
        const __m128i plain = _mm_or_si128(_mm_cmpeq_epi8(next, zero), _mm_cmpeq_epi8(_mm_and_si128(next, high5), restart));
        return _mm_andnot_si128(plain, _mm_cmpeq_epi8(a, ff));
    };
    qsizetype i = from;
    // 64 bytes a step with one test, taken only at a marker: about one byte in a hundred of a scan is an FF,
    // so a test of whether a block holds one would go either way and cost more than it saves.
    for (; i + 65 <= size; i += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(markers(i), markers(i + 16)),
                                         _mm_or_si128(markers(i + 32), markers(i + 48)));
        if (_mm_movemask_epi8(any) != 0)
            break; // the 16 at a time below find it
    }
    for (; i + 17 <= size; i += 16)
        if (const auto mask = unsigned(_mm_movemask_epi8(markers(i))))
            return i + __builtin_ctz(mask);
    return i;
#else
    (void)b;
    (void)size;
    return from;
#endif
}

bool isFrameHeader(unsigned char m)
{
    // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

} // namespace

cJPEGExtent::Result cJPEGExtent::Advance(QByteArrayView bytes)
{
    if (result_ != Result::NeedMore)
        return result_;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const qsizetype size = bytes.size();
    if (!started_) {
        if (size < 2)
            return size == 1 && b[0] != 0xFF ? fail() : result_;
        if (b[0] != 0xFF || b[1] != 0xD8)
            return fail();
        started_ = true;
        at_ = 2;
    }
    while (at_ < size) {
        if (inScan_) {
            // Entropy-coded data: only FF matters; FF 00 is a stuffed byte, FF D0..D7 a restart, FF FF fill.
            at_ = skipScanData(b, at_, size);
            const void* ff = std::memchr(b + at_, 0xFF, size_t(size - at_));
            if (!ff) {
                at_ = size;
                return result_;
            }
            const qsizetype i = static_cast<const unsigned char*>(ff) - b;
            if (i + 1 >= size) {
                at_ = i;
                return result_;
            }
            const unsigned char m = b[i + 1];
            if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
                at_ = i + 2;
                continue;
            }
            if (m == 0xFF) {
                at_ = i + 1;
                continue;
            }
            inScan_ = false; // a marker: the end, or the tables and scan of a progressive picture
            at_ = i;
            continue;
        }
        // Between segments: a marker, maybe after fill bytes. Other bytes before it are stray: the decoder
        // skips them (with a warning, the picture still shown), and so does the walk.
        if (b[at_] != 0xFF) {
            const void* ff = std::memchr(b + at_, 0xFF, size_t(size - at_));
            at_ = ff ? static_cast<const unsigned char*>(ff) - b : size;
            continue;
        }
        if (at_ + 1 >= size)
            return result_;
        const unsigned char m = b[at_ + 1];
        if (m == 0xFF) {
            ++at_;
            continue;
        }
        if (m == 0xD9) {
            if (!scanned_)
                return fail(); // an end before any scan: no picture
            end_ = at_ + 2;
            return result_ = Result::Whole;
        }
        if (m == 0x00) {
            at_ += 2; // FF 00 is no marker: stray as well
            continue;
        }
        if (m == 0xD8)
            return fail();
        if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) {
            at_ += 2; // stands alone
            continue;
        }
        if (at_ + 4 > size)
            return result_;
        const qsizetype length = (qsizetype(b[at_ + 2]) << 8) | b[at_ + 3];
        if (length < 2)
            return fail();
        if (isFrameHeader(m)) {
            // Precision, height, width, components: a picture has a width and components.
            if (length < 8)
                return fail();
            if (at_ + 10 > size)
                return result_;
            if (((b[at_ + 7] << 8) | b[at_ + 8]) == 0 || b[at_ + 9] == 0)
                return fail();
            frame_ = true;
        } else if (m == 0xDA) {
            if (!frame_)
                return fail();
            inScan_ = scanned_ = true;
        }
        at_ += 2 + length;
    }
    return result_;
}

cJPEGExtent::Result cJPEGExtent::Header(QByteArrayView jpeg)
{
    cJPEGExtent walk;
    // Only as far as each segment's head: the segments are stepped over by their lengths, and the walk stops
    // where the first scan's data begins.
    for (qsizetype upto = std::min<qsizetype>(jpeg.size(), 2);;) {
        const Result r = walk.Advance(jpeg.first(upto));
        if (walk.scanned_)
            return Result::Whole;
        if (r != Result::NeedMore || upto == jpeg.size())
            return r;
        upto = std::min(jpeg.size(), std::max(walk.at_ + 10, upto + 1));
    }
}

QByteArray cJPEGExtent::Closed(QByteArray jpeg)
{
    if (jpeg.endsWith("\xFF\xD9"))
        return jpeg; // FF D9 after a scan's data is its end marker
    cJPEGExtent walk;
    if (walk.Advance(jpeg) == Result::NeedMore && walk.inScan_)
        jpeg.append("\xFF\xD9", 2);
    return jpeg;
}
