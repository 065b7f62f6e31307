#include "service/session.hpp"

#include <future>
#include <memory>

#include "service/record_lines.hpp"

namespace velmorandi {

void Session::request(std::string bytes, XPCReplyHandler reply, XPCConnectionClosed closed) {
    const auto [slot, shortage] = readSlots.acquire(uid, now() + requestArrivalWait, closed);
    if (!slot) {
        // A connection that closed as it waited has nothing to tell.
        if (shortage == UserSlots::Shortage::abandoned ||
            !runtime.record.admits(uid, "records of requests", runtime.owner.is(uid)))
            return;
        if (shortage == UserSlots::Shortage::user)
            runtime.record.note(lines::connectionClosed, {{"uid", uid}, {"bound", "maxRequestsReadPerUser"}});
        else
            runtime.record.note(lines::connectionClosedAllReading, {{"uid", uid}, {"bound", "maxRequestsReadAtOnce"}});
        return;
    }
    const std::size_t size = bytes.size();
    auto read = readRequestOrRefusal(bytes, closed);
    bytes = std::string();
    // Read for nobody: its connection closed meanwhile. A read cut short has
    // freed its tree already; nothing is recorded of it.
    if (closed && closed()) return;
    // A request that does not fit the envelope is refused here, whoever owns
    // the service: that check comes first whatever the runtime's state.
    if (auto* refusal = std::get_if<std::string>(&read)) {
        if (runtime.record.admits(uid, "records of requests", runtime.owner.is(uid)))
            runtime.record.note(lines::requestRefused,
                                {{"uid", uid}, {"bytes", size}, {"longer_than_bound", size > maxRequestBytes}});
        reply(std::move(*refusal));
        return;
    }
    const Request& request = std::get<Request>(read);
    // The request stays on this thread: the queue's item only looks at it
    // while this thread waits, and it is freed here, not on the queue.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    runtime.queue.async(static_cast<SerialQueue::Lane>(uid), [&runtime = runtime, &request, uid = uid, answer] {
        answer->set_value(runtime.handle(request, uid));
    });
    try {
        reply(answered.get());
    } catch (const std::future_error&) {
        // Dropped unanswered: the connection closes.
    }
}

}  // namespace velmorandi
