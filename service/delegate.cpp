#include "service/delegate.hpp"

#include <memory>

#include "service/session.hpp"

namespace velmorandi {

std::optional<XPCRequestHandler> Delegate::shouldAcceptNewConnection(const IncomingConnection& connection) {
    if (connection.effectiveUserIdentifier == 0) return std::nullopt;
    // The session lives as long as the connection holds its handler.
    auto session = std::make_shared<Session>(runtime, requestSlots, connection.effectiveUserIdentifier);
    return [session](std::string request, XPCReplyHandler reply) {
        session->request(std::move(request), std::move(reply));
    };
}

}  // namespace velmorandi
