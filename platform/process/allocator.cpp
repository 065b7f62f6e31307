#include "platform/process/allocator.hpp"

#include <malloc.h>

namespace velmorandi {

void returnLargeBlocksOnFree() {
    // Fixed thresholds: by default the allocator raises them after every
    // large free, and then keeps freed blocks in per-thread arenas, where
    // they stay resident.
    constexpr int largeBlock = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, largeBlock);
    mallopt(M_TRIM_THRESHOLD, largeBlock);
    // A request's tree is millions of small blocks. Kept apart for reuse
    // (the fast bins), they never merge back into free space that can be
    // returned; and every connection thread that read one would keep an
    // arena of its own that size.
    mallopt(M_MXFAST, 0);
    mallopt(M_ARENA_MAX, 2);
}

}  // namespace velmorandi
