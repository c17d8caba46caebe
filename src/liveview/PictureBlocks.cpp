#include "liveview/PictureBlocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

namespace PictureBlocks {

namespace {

// One mapping: the pixels' pages, then a page of slack.
struct Block
{
    uint8_t* map = nullptr;
    size_t mapSize = 0;
    std::chrono::steady_clock::time_point keptSince{};
};

size_t PageSize()
{
    static const auto page = size_t(sysconf(_SC_PAGESIZE));
    return page;
}

// The kept blocks, oldest first, and the bytes they map. Never destroyed: a picture may be dropped after
// static destruction began.
struct Kept
{
    std::mutex lock;
    std::vector<Block*> blocks;
    size_t bytes = 0;
};
Kept& TheKept()
{
    static auto* kept = new Kept;
    return *kept;
}

std::atomic<size_t> gMapped{0};

void Unmap(Block* block)
{
    munmap(block->map, block->mapSize);
    delete block;
    --gMapped;
}

// Takes out the kept blocks no picture has wanted since `since` (under the lock; the caller unmaps them).
void TakeUnusedSince(Kept& kept, std::chrono::steady_clock::time_point since, std::vector<Block*>& stale)
{
    const auto end = std::stable_partition(kept.blocks.begin(), kept.blocks.end(),
                                           [&](const Block* b) { return b->keptSince > since; });
    for (auto it = end; it != kept.blocks.end(); ++it)
        kept.bytes -= (*it)->mapSize;
    stale.insert(stale.end(), end, kept.blocks.end());
    kept.blocks.erase(end, kept.blocks.end());
}

// Those no picture has wanted for kUnusedFor.
void TakeStale(Kept& kept, std::chrono::steady_clock::time_point now, std::vector<Block*>& stale)
{
    TakeUnusedSince(kept, now - kUnusedFor, stale);
}

// The last copy of a picture went: its block waits for the next one, the oldest kept block of its size
// making room. Blocks of other sizes stay while all of them fit the byte budget: a large camera's picture
// is not let go for every small one's, but beyond the budget the least recently given back go.
void GiveBack(void* info)
{
    auto* block = static_cast<Block*>(info);
    std::vector<Block*> dropped;
    {
        const auto now = std::chrono::steady_clock::now();
        block->keptSince = now;
        Kept& kept = TheKept();
        const std::lock_guard hold(kept.lock);
        kept.blocks.push_back(block);
        kept.bytes += block->mapSize;
        const auto sameSize = [size = block->mapSize](const Block* b) { return b->mapSize == size; };
        if (size_t(std::count_if(kept.blocks.begin(), kept.blocks.end(), sameSize)) > kKept) {
            const auto oldest = std::find_if(kept.blocks.begin(), kept.blocks.end(), sameSize);
            dropped.push_back(*oldest);
            kept.bytes -= (*oldest)->mapSize;
            kept.blocks.erase(oldest);
        }
        auto over = kept.blocks.begin();
        for (; kept.bytes > kKeptBytes; ++over)
            kept.bytes -= (*over)->mapSize;
        dropped.insert(dropped.end(), kept.blocks.begin(), over);
        kept.blocks.erase(kept.blocks.begin(), over);
        TakeStale(kept, now, dropped);
    }
    for (Block* b : dropped)
        Unmap(b);
}

Block* Map(size_t mapSize)
{
    void* map = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED)
        return nullptr;
    // A large picture faults in by huge pages where the system allows it, not a page at a time.
    if (mapSize >= size_t(4) << 20)
        madvise(map, mapSize, MADV_HUGEPAGE);
    auto* block = new Block{static_cast<uint8_t*>(map), mapSize};
    ++gMapped;
    return block;
}

} // namespace

QImage Take(int width, int height, QImage::Format format)
{
    const int bits = QImage::toPixelFormat(format).bitsPerPixel();
    if (width <= 0 || height <= 0 || bits < 8)
        return {};
    const uint64_t bytesPerLine = (uint64_t(width) * uint64_t(bits) + 31) / 32 * 4;
    const uint64_t bytes = bytesPerLine * uint64_t(height);
    const uint64_t page = PageSize();
    if (bytesPerLine > uint64_t(std::numeric_limits<qsizetype>::max())
        || bytes > std::numeric_limits<size_t>::max() - 2 * page)
        return {};
    const size_t mapSize = size_t((bytes + page - 1) / page * page + page);

    Block* block = nullptr;
    std::vector<Block*> stale;
    {
        Kept& kept = TheKept();
        const std::lock_guard hold(kept.lock);
        TakeStale(kept, std::chrono::steady_clock::now(), stale);
        const auto same = std::find_if(kept.blocks.rbegin(), kept.blocks.rend(),
                                       [&](const Block* b) { return b->mapSize == mapSize; });
        if (same != kept.blocks.rend()) {
            block = *same;
            kept.bytes -= block->mapSize;
            kept.blocks.erase(std::next(same).base());
        }
    }
    for (Block* b : stale)
        Unmap(b);
    if (!block)
        block = Map(mapSize);
    if (!block)
        return {};
    // The rows begin the mapping: the rest of their last page and a page more follow them, for the scaler
    // and the vector loops that read a little past a row.
    uint8_t* pixels = block->map;
    QImage picture(pixels, width, height, qsizetype(bytesPerLine), format, GiveBack, block);
    if (picture.isNull())
        GiveBack(block);
    return picture;
}

void GiveBackUnused(std::chrono::steady_clock::time_point since)
{
    std::vector<Block*> stale;
    {
        Kept& kept = TheKept();
        const std::lock_guard hold(kept.lock);
        TakeUnusedSince(kept, since, stale);
    }
    for (Block* b : stale)
        Unmap(b);
}

size_t KeptCount()
{
    Kept& kept = TheKept();
    const std::lock_guard hold(kept.lock);
    return kept.blocks.size();
}

size_t MappedCount()
{
    return gMapped.load();
}

size_t KeptBytes()
{
    Kept& kept = TheKept();
    const std::lock_guard hold(kept.lock);
    return kept.bytes;
}

} // namespace PictureBlocks
