/*
 * Keeps a count of live objects per class name in one process-wide table of atomics. Constructing
 * or copying an entry raises its class's count, and destroying it lowers the same one through the
 * slot index it holds. Take reads the table without the lock; MemoryInUse stands apart and asks
 * the allocator or the kernel.
 */
#include "base/ObjectCensus.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {

// A fixed table: joining and leaving are a lock-free count; only a new class name takes the lock once.
constexpr int kMaxClasses = 256;

// A name is set once and not cleared, so used slots stay contiguous from index 0 and the first
// null name ends a scan.
struct Slot
{
    std::atomic<const char*> name{nullptr};
    std::atomic<int64_t> count{0};
};

std::array<Slot, kMaxClasses>& Slots()
{
    static std::array<Slot, kMaxClasses> slots;
    return slots;
}

std::mutex& NewNameLock()
{
    static std::mutex lock;
    return lock;
}

int SlotFor(const char* className)
{
    auto& slots = Slots();
    for (int i = 0; i < kMaxClasses; ++i) {
        const char* name = slots[size_t(i)].name.load(std::memory_order_acquire);
        if (!name)
            break;
        if (name == className || std::strcmp(name, className) == 0)
            return i;
    }
    std::lock_guard<std::mutex> guard(NewNameLock());
    // Another thread may have added this name since the unlocked scan.
    for (int i = 0; i < kMaxClasses; ++i) {
        const char* name = slots[size_t(i)].name.load(std::memory_order_acquire);
        if (!name) {
            // The pointer is kept, not a copy, so className must outlive the table's readers, as a
            // string literal does.
            slots[size_t(i)].name.store(className, std::memory_order_release);
            return i;
        }
        if (std::strcmp(name, className) == 0)
            return i;
    }
    return kMaxClasses - 1; // a full table counts the rest under its last class
}

} // namespace

cCensusEntry::cCensusEntry(const char* className) : slot_(SlotFor(className))
{
    Slots()[size_t(slot_)].count.fetch_add(1, std::memory_order_relaxed);
}

cCensusEntry::cCensusEntry(const cCensusEntry& other) noexcept : slot_(other.slot_)
{
    Slots()[size_t(slot_)].count.fetch_add(1, std::memory_order_relaxed);
}

cCensusEntry::~cCensusEntry()
{
    Slots()[size_t(slot_)].count.fetch_sub(1, std::memory_order_relaxed);
}

namespace ObjectCensus {

Reading Take()
{
    Reading reading;
    for (const Slot& slot : Slots()) {
        const char* name = slot.name.load(std::memory_order_acquire);
        if (!name)
            break;
        // Counts are read one by one while other threads change them, so the total fits the listed
        // classes, not one instant.
        const int64_t n = slot.count.load(std::memory_order_relaxed);
        if (n <= 0)
            continue;
        reading.classes.emplace_back(name, n);
        reading.objects += n;
    }
    return reading;
}

uint64_t MemoryInUse()
{
    const struct mallinfo2 info = mallinfo2();
    const uint64_t inUse = uint64_t(info.uordblks) + uint64_t(info.hblkhd);
    if (inUse > 0)
        return inUse;
    // statm: size resident shared text lib data dt, in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages[6] = {};
    for (uint64_t& p : pages)
        statm >> p;
    // Index 5 is data: 300 pages of 4096 bytes give 1228800. A failed read gives 0.
    return statm ? pages[5] * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace ObjectCensus
