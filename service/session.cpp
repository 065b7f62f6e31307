#include "service/session.hpp"

namespace velmorandi {

void Session::request(std::string bytes, XPCReplyHandler reply) {
    // The work must not need this session: its connection may be gone by then.
    runtime.queue.async([&runtime = runtime, uid = uid, bytes = std::move(bytes), reply = std::move(reply)] {
        reply(runtime.handle(bytes, uid));
    });
}

}  // namespace velmorandi
