#include "drivers/common/MultipartCutter.h"

#include <algorithm>
#include <cstring>

void cMultipartCutter::Reset()
{
    buffer_.clear();
    boundary_.clear();
    start_ = searchFrom_ = filled_ = 0;
    synced_ = false;
    scanned_ = 0;
}

void cMultipartCutter::SetBoundary(const QByteArray& boundary)
{
    boundary_ = boundary;
    searchFrom_ = start_;
    synced_ = false;
}

void cMultipartCutter::compact()
{
    // Move the pending bytes to the front once the consumed ones outweigh them: amortised linear. The
    // buffer keeps its capacity, so a steady stream reuses one block.
    if (start_ > 0 && start_ >= buffer_.size() - start_) {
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
    compact();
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
            hit = static_cast<const char*>(
                memmem(buffer_.constData() + from, size_t(buffer_.size() - from), boundary_.constData(), size_t(n)));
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
        if (!synced_) {
            synced_ = true; // what came before the first boundary is no part
            continue;
        }
        part = QByteArrayView(buffer_.constData() + partStart, pos - partStart);
        return true;
    }
}
