/*
 * Turns each incoming connection into either a refusal on the record or a handler that feeds
 * requests to a Session of its own. The sessions share one runtime and one set of request slots,
 * but each is bound to its peer's effective user.
 */
#include "service/delegate.hpp"

#include <memory>

#include "platform/xpc/peer_process.hpp"
#include "service/record_lines.hpp"
#include "service/session.hpp"

namespace velmorandi {

std::optional<XPCRequestHandler> Delegate::shouldAcceptNewConnection(const IncomingConnection& connection) {
    if (connection.effectiveUserIdentifier == 0) {
        recordRefusal(0, connection.processIdentifier, "root");
        return std::nullopt;
    }
    // The session lives as long as the connection holds its handler.
    auto session =
        std::make_shared<Session>(runtime, requestSlots, connection.effectiveUserIdentifier, runtime.seams.now);
    return [session](std::string request, XPCReplyHandler reply, XPCConnectionClosed closed) {
        session->request(std::move(request), std::move(reply), std::move(closed));
    };
}

void Delegate::recordRefusal(uid_t uid, pid_t pid, std::string_view reason) {
    // The budget is asked first, so a refusal beyond it costs no look-up of the peer's executable.
    if (!runtime.record.admits(uid, "refused connections", runtime.owner.is(uid))) return;
    const std::string executable = pid > 0 ? executablePathOf(pid).value_or("unknown") : "unknown";
    runtime.record.note(lines::connectionRefused,
                        {{"uid", uid}, {"pid", pid}, {"executable", executable}, {"reason", reason}});
}

}  // namespace velmorandi
