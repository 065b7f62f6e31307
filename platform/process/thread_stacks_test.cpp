#include "platform/process/thread_stacks.hpp"

#include <pthread.h>

#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/serial_queue.hpp"

namespace velmorandi {
namespace {

// The stack size of the calling thread.
std::size_t ownStackSize() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

// Whatever RLIMIT_STACK this test runs under, threads started afterwards,
// the platform's own among them, have a Mac's stacks. The process's
// previous default comes back at the end.
TEST(ThreadStacks, ThreadsStartedAfterwardsHaveAMacsStack) {
#if defined(__SANITIZE_THREAD__)
    // Its own thread start does not take a changed default: every thread
    // started afterwards fails with EINVAL. The daemon is never built so.
    GTEST_SKIP() << "the thread sanitizer does not start threads with a changed default stack";
#endif
    pthread_attr_t previous;
    ASSERT_EQ(pthread_getattr_default_np(&previous), 0);
    useMacThreadStacks();

    std::size_t plain = 0, queued = 0;
    std::thread([&] { plain = ownStackSize(); }).join();
    {
        SerialQueue queue("velmorandi.test.stacks");
        queue.sync([&] { queued = ownStackSize(); });
    }
    EXPECT_EQ(plain, threadStackSize);
    EXPECT_EQ(queued, threadStackSize);

    pthread_setattr_default_np(&previous);
    pthread_attr_destroy(&previous);
}

}  // namespace
}  // namespace velmorandi
