#pragma once

#include <optional>

#include "platform/limits.hpp"
#include "platform/xpc/user_slots.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

// Decides which connections the daemon serves, and owns the one Runtime.
class Delegate {
public:
    explicit Delegate(Runtime::Seams seams) : runtime(std::move(seams)) {}

    // Root clients are refused: every request carries a login user's id.
    // An accepted connection gets a Session of its own.
    std::optional<XPCRequestHandler> shouldAcceptNewConnection(const IncomingConnection& connection);

    // Records a connection refused, with the path of the peer's executable,
    // within the peer's user's budget. Safe on any thread.
    void recordRefusal(uid_t uid, pid_t pid, std::string_view reason);

    Runtime runtime;
    // Shared by every session: one of them is kept for the owner.
    UserSlots requestSlots{maxRequestsReadPerUser, maxRequestsReadAtOnce,
                           [&owner = runtime.owner] { return owner.get(); }};
};

}  // namespace velmorandi
