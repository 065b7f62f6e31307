#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/xpc/xpc_frames.hpp"

namespace velmorandi {

// The client side of a connection to a Mach service of the system domain.
//
// Each request is carried on one socket, in order, by a thread of the
// connection's own: connect to <socketDirectory>/<name>; the peer must run as
// root; when a code-signing requirement is set, the executable the service
// was started from (the first argument of its /proc/PID/cmdline: an absolute
// path to a regular file owned by root) must satisfy it, all before anything
// is written; then the accept byte, the request frame and the reply frame.
// Failures reach the error handler as Error{cocoaErrorDomain, code}:
// xpcConnectionInvalid (no socket, refused, peer not root, closed before the
// accept byte; also every request after a failure),
// xpcConnectionCodeSigningRequirementFailure (the service fails the
// requirement) and xpcConnectionInterrupted (closed after the accept byte,
// before the whole reply).
class XPCConnection {
public:
    static constexpr std::uint64_t privileged = 4096;  // the system domain
    using ReplyHandler = std::function<void(std::string reply)>;
    using ErrorHandler = std::function<void(const Error& error)>;

    // Without the privileged option the name is looked up in no domain this
    // platform has, and every request fails with xpcConnectionInvalid.
    XPCConnection(std::string machServiceName, std::uint64_t options,
                  std::filesystem::path socketDirectory = defaultXPCSocketDirectory);
    // Invalidates the connection and waits for its thread; not to be called
    // from one of its handlers.
    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    // Before resume(); set once.
    void setCodeSigningRequirement(std::string requirement);
    // Starts carrying requests; those made before wait until then.
    void resume();
    // Exactly one of the handlers runs, on the connection's thread, unless
    // the connection is invalidated first.
    void request(std::string bytes, ReplyHandler onReply, ErrorHandler onError);
    // Carries one request on the calling thread instead of the connection's
    // own, as request() would, and gives its reply or its error; neither
    // when `deadline` passed first or the connection was invalidated. For a
    // connection that is never resumed: the two ways are not mixed on one
    // connection, and one synchronous request runs at a time.
    struct Result {
        std::optional<std::string> reply;
        std::optional<Error> error;
    };
    Result requestSynchronously(const std::string& bytes, std::chrono::steady_clock::time_point deadline);
    // Ends the connection. Once it returns no handler runs or is running
    // (except the one calling it, when called from a handler).
    void invalidate();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmorandi
