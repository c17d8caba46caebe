// Counts the program's own live objects by class for the diagnostics window. A class joins by holding a
// cCensusEntry member named after it; copies count too. Lives at the bottom layer so every class can join.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class cCensusEntry
{
public:
    explicit cCensusEntry(const char* className);
    cCensusEntry(const cCensusEntry& other) noexcept;
    cCensusEntry& operator=(const cCensusEntry&) noexcept { return *this; } // the class stays what it is
    ~cCensusEntry();

private:
    int slot_;
};

namespace ObjectCensus {

// The live objects of each class that has any, and their total.
struct Reading
{
    std::vector<std::pair<std::string, int64_t>> classes;
    int64_t objects = 0;
};
Reading Take();

// Bytes of memory the program has in use: the allocator's figure, or the data segment's size where the
// allocator keeps none (as under a sanitizer's own allocator).
uint64_t MemoryInUse();

} // namespace ObjectCensus
