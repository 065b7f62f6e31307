#pragma once

namespace velmorandi {

// Makes the allocator hand every large block straight back to the system
// when it is freed, so that what a burst of clients made the daemon hold
// (request frames and the trees read from them, executables' section
// tables) does not stay resident after they leave. Call once, before other threads start.
void returnLargeBlocksOnFree();

}  // namespace velmorandi
