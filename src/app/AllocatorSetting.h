// How the program sets the C library's allocator; the benchmarks that time picture work set it the same way,
// so that they pay what the program pays for a large block.
#pragma once

#include <malloc.h>

// Pictures (a megabyte and more) come and go at every frame and encoders at every segment. With the C
// library's sliding threshold they soon land in the arenas, which then grow with every backlog and keep
// their pages: resident memory climbed at each segment switch. A fixed threshold maps them on their own
// and gives them back when freed.
inline void FixAllocatorThreshold()
{
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}
