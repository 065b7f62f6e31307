// The XPC client behind rpc.
#include "platform/xpc_connection.hpp"
#include "tunctl/rpc.hpp"

namespace velmorandi {
namespace {

class XPCServiceConnection final : public ServiceConnection {
public:
    XPCServiceConnection(std::string_view name, std::string_view requirement)
        : connection_(std::string(name), XPCConnection::privileged) {
        connection_.setCodeSigningRequirement(std::string(requirement));
        connection_.resume();
    }

    void send(std::string request, ReplyHandler onReply, ErrorHandler onError) override {
        connection_.request(std::move(request), std::move(onReply),
                            [onError = std::move(onError)](const Error& error) { onError(error.code); });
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
