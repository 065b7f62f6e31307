#pragma once

#include <cstddef>

namespace velmorandi {

// A Mac gives a secondary thread 512 KiB of stack unless its creator asks for
// another size. The C library here takes its default from RLIMIT_STACK when
// the program starts instead (8 MiB on most systems, 2 MiB when unlimited).
inline constexpr std::size_t threadStackSize = std::size_t{512} << 10;

// Makes threadStackSize the stack of every thread started from now on that
// asks for no size of its own, std::thread's among them, so that the
// daemon's threads have a Mac's stacks wherever it runs. Call once, before
// other threads start. Should the C library refuse, threads keep its
// default, which is larger.
void useMacThreadStacks();

}  // namespace velmorandi
