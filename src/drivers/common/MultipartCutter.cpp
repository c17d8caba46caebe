#include "drivers/common/MultipartCutter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The first occurrence of needle in hay, or nullptr. Positions where both the needle's first and its last
// byte match are found 16 at a time and only those are compared in full; in a picture's bytes they are
// rare, so the search runs at about the speed of reading. Should a stream make them common, memmem takes
// over once the full comparisons have cost about as much as the bytes searched: never worse than linear.
const char* findNeedle(const char* hay, size_t size, const char* needle, size_t n)
{
    if (n == 0 || size < n)
        return nullptr;
#if defined(__SSE2__)
    if (n >= 2) {
        const __m128i first = _mm_set1_epi8(needle[0]);
        const __m128i last = _mm_set1_epi8(needle[n - 1]);
        size_t budget = 16 + size / n;
        size_t i = 0;
        for (; i + n - 1 + 16 <= size; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + n - 1));
            auto mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
            while (mask != 0) {
                const size_t at = i + size_t(__builtin_ctz(mask));
                if (std::memcmp(hay + at + 1, needle + 1, n - 2) == 0)
                    return hay + at;
                if (--budget == 0)
                    return static_cast<const char*>(memmem(hay + at + 1, size - at - 1, needle, n));
                mask &= mask - 1;
            }
        }
        return static_cast<const char*>(memmem(hay + i, size - i, needle, n)); // the last few positions
    }
#endif
    return static_cast<const char*>(memmem(hay, size, needle, n));
}

} // namespace

void cMultipartCutter::Reset()
{
    buffer_.clear();
    boundary_.clear();
    start_ = searchFrom_ = filled_ = 0;
    synced_ = false;
    scanned_ = 0;
    ++generation_;
}

void cMultipartCutter::SetBoundary(const QByteArray& boundary)
{
    boundary_ = boundary;
    searchFrom_ = start_;
    synced_ = false;
    ++generation_;
}

void cMultipartCutter::compact(qsizetype room)
{
    // Move the pending bytes to the front once the consumed ones outweigh them (amortised linear), and
    // only when the room asked for does not fit behind them: a steady stream then moves its bytes once
    // every few parts rather than once a part. The buffer keeps its capacity, so it reuses one block.
    if (start_ > 0 && start_ >= buffer_.size() - start_ && buffer_.size() + room > buffer_.capacity()) {
        const qsizetype pending = buffer_.size() - start_;
        std::memmove(buffer_.data(), buffer_.constData() + start_, size_t(pending));
        buffer_.resize(pending);
        searchFrom_ -= start_;
        start_ = 0;
    }
}

void cMultipartCutter::Append(const char* data, qsizetype size)
{
    std::memcpy(Space(size), data, size_t(size));
    Commit(size);
}

char* cMultipartCutter::Space(qsizetype size)
{
    compact(size);
    filled_ = buffer_.size();
    buffer_.resize(filled_ + size); // grows geometrically; within the capacity nothing is allocated
    return buffer_.data() + filled_;
}

void cMultipartCutter::Commit(qsizetype size)
{
    buffer_.resize(filled_ + std::clamp<qsizetype>(size, 0, buffer_.size() - filled_));
    filled_ = buffer_.size();
}

void cMultipartCutter::Discard(qsizetype n)
{
    start_ = std::min(buffer_.size(), start_ + std::max<qsizetype>(n, 0));
    searchFrom_ = std::max(searchFrom_, start_);
}

bool cMultipartCutter::NextPart(QByteArrayView& part)
{
    if (boundary_.isEmpty())
        return false;
    const qsizetype n = boundary_.size();
    for (;;) {
        const qsizetype from = std::max(searchFrom_, start_);
        const char* hit = nullptr;
        if (buffer_.size() - from >= n) {
            hit = findNeedle(buffer_.constData() + from, size_t(buffer_.size() - from), boundary_.constData(), size_t(n));
            scanned_ += (hit ? hit - (buffer_.constData() + from) + n : buffer_.size() - from);
        }
        if (!hit) {
            // A boundary split across arrivals starts within the last n - 1 bytes.
            searchFrom_ = std::max(start_, buffer_.size() - (n - 1));
            return false;
        }
        const qsizetype pos = hit - buffer_.constData();
        const qsizetype partStart = start_;
        start_ = searchFrom_ = pos + 1;
        ++generation_;
        if (!synced_) {
            synced_ = true; // what came before the first boundary is no part
            continue;
        }
        part = QByteArrayView(buffer_.constData() + partStart, pos - partStart);
        return true;
    }
}
