#pragma once

#include <sys/types.h>

#include <string>

#include "platform/xpc_listener.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

// The exported object of one client connection: hands each request, with
// the client's user id, to the runtime's queue.
class Session {
public:
    Session(Runtime& runtime, uid_t uid) : runtime(runtime), uid(uid) {}
    Session() = delete;

    // Returns at once; the reply is sent from the runtime's queue, exactly once.
    void request(std::string bytes, XPCReplyHandler reply);

    Runtime& runtime;
    const uid_t uid;
};

}  // namespace velmorandi
