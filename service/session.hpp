#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "platform/xpc/user_slots.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

// The exported object of one client connection: reads each request on the
// connection's thread and hands it, with the client's user id, to the
// runtime's queue, in the lane of that user.
//
// A request is read only once its user holds one of their `readSlots`, and
// keeps it until answered: one user's requests, however many connections
// carry them, hold at most that many requests' memory and processors at
// once, and take one turn at a time on the queue; and all users' together
// at most the slots' total, one of which is kept for the owner. A read whose
// connection closes meanwhile stops, and frees what it built at once.
class Session {
public:
    // The clock the wait for a read slot is measured on; UserSlots waits on
    // the steady clock, so a clock given here runs with it.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    Session(Runtime& runtime, UserSlots& readSlots, uid_t uid, Clock now)
        : runtime(runtime), readSlots(readSlots), uid(uid), now(std::move(now)) {}
    Session() = delete;

    // Returns once the request has been answered. The reply is sent at most
    // once; none when no slot came free within requestArrivalWait, when
    // `closed` said the connection closed before the request was read, or
    // when the queue dropped the request (the service is stopping), and the
    // connection is then closed.
    void request(std::string bytes, XPCReplyHandler reply, XPCConnectionClosed closed = {});

    Runtime& runtime;
    UserSlots& readSlots;
    const uid_t uid;
    const Clock now;
};

}  // namespace velmorandi
