#include "platform/allocator.hpp"

#include <malloc.h>

namespace velmorandi {

void returnLargeBlocksOnFree() {
    // Fixed thresholds: by default the allocator raises them after every
    // large free, and then keeps freed blocks in per-thread arenas, where
    // they stay resident.
    constexpr int largeBlock = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, largeBlock);
    mallopt(M_TRIM_THRESHOLD, largeBlock);
}

}  // namespace velmorandi
