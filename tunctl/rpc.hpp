#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmorandi {

// One connection to the service as rpc uses it; the XPC client implements it.
// The connection is resumed when it is handed out.
class ServiceConnection {
public:
    using ReplyHandler = std::function<void(std::string reply)>;
    using ErrorHandler = std::function<void(int code)>;

    virtual ~ServiceConnection() = default;

    // Sends the request bytes unchanged. Either handler may run, on a thread
    // of the connection's own or on the caller's, while send is running,
    // after it, or not at all; a handler may also run after invalidate. Both
    // must stay callable until the connection is gone. A connection that
    // carries the request while send runs gives up at `deadline`.
    virtual void send(std::string request, ReplyHandler onReply, ErrorHandler onError,
                      std::chrono::steady_clock::time_point deadline) = 0;

    // Ends the connection; an outstanding request may still be reported to
    // its error handler.
    virtual void invalidate() = 0;
};

// Opens a privileged connection to the Mach service `name` whose peer must
// satisfy the code-signing requirement `requirement`; never null. An Error it
// throws counts as a connection error with its code.
using ServiceConnector =
    std::function<std::unique_ptr<ServiceConnection>(std::string_view name, std::string_view requirement)>;

inline constexpr std::chrono::milliseconds replyWait{18'000};

// The requirement demanded of the service: its signing identifier alone.
std::string serviceRequirement();

// Sends one request to the service over a connection of its own and returns
// the reply bytes exactly as received: the service's reply, or this tool's
// timeout reply when nothing arrived within `wait` of sending, or its
// communication-failure reply carrying the connection error's code. Never
// throws; a handler that runs after the wait has ended changes nothing.
std::string rpc(std::string_view request, const ServiceConnector& connect, std::chrono::milliseconds wait = replyWait);

// The connector of the XPC client: the service `serviceLabel` in the system
// domain.
ServiceConnector xpcServiceConnector();

}  // namespace velmorandi
