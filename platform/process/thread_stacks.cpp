/*
 * Changes only the stack size in the process-wide default thread attributes.
 */
#include "platform/process/thread_stacks.hpp"

#include <pthread.h>

namespace velmorandi {

void useMacThreadStacks() {
    pthread_attr_t attributes;
    // Starting from the current defaults leaves the other attributes, such as guard size,
    // unchanged.
    if (pthread_getattr_default_np(&attributes) != 0) return;
    if (pthread_attr_setstacksize(&attributes, threadStackSize) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
}

}  // namespace velmorandi
