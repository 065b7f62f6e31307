#include "service/session.hpp"

#include <future>
#include <memory>

#include "service/record_lines.hpp"

namespace velmorandi {

void Session::request(std::string bytes, XPCReplyHandler reply) {
    const UserSlots::Slot slot = readSlots.acquire(uid, now() + requestArrivalWait);
    if (!slot) {
        if (runtime.record.admits(uid, "records of requests", runtime.owner.is(uid)))
            runtime.record.note(lines::connectionClosed, {{"uid", uid}, {"bound", "maxRequestsReadPerUser"}});
        return;
    }
    const std::size_t size = bytes.size();
    auto read = readRequestOrRefusal(bytes);
    bytes = std::string();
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
