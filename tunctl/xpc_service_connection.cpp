// The XPC client behind rpc.
#include "platform/xpc/xpc_connection.hpp"
#include "tunctl/rpc.hpp"

namespace velmorandi {
namespace {

class XPCServiceConnection final : public ServiceConnection {
public:
    XPCServiceConnection(std::string_view name, std::string_view requirement)
        : connection_(std::string(name), XPCConnection::privileged) {
        connection_.setCodeSigningRequirement(std::string(requirement));
    }

    // The tool waits for the one reply anyway, so the request is carried on
    // its own thread: no thread is started and none is woken.
    void send(std::string request, ReplyHandler onReply, ErrorHandler onError,
              std::chrono::steady_clock::time_point deadline) override {
        auto result = connection_.requestSynchronously(request, deadline);
        if (result.reply)
            onReply(std::move(*result.reply));
        else if (result.error)
            onError(result.error->code);
    }

    void invalidate() override { connection_.invalidate(); }

private:
    XPCConnection connection_;
};

}  // namespace

ServiceConnector xpcServiceConnector() {
    return [](std::string_view name, std::string_view requirement) -> std::unique_ptr<ServiceConnection> {
        return std::make_unique<XPCServiceConnection>(name, requirement);
    };
}

}  // namespace velmorandi
