#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/xpc/xpc_frames.hpp"

namespace velmorandi {

// A client connection as the listener's delegate sees it, before any of its
// request bytes have been read.
struct IncomingConnection {
    pid_t processIdentifier;
    uid_t effectiveUserIdentifier;  // at connect time
};

// Sends the one reply to a request, from any thread, at most once; later
// calls are ignored. A reply for a connection that has closed is dropped. When
// every copy of the handler is gone without a call, the connection is closed.
using XPCReplyHandler = std::function<void(std::string reply)>;
// Whether the connection has been closed (closed to make room, its client
// gone, the listener stopping): its reply would be dropped, so work done for
// it may stop. Quick, and safe on any thread.
using XPCConnectionClosed = std::function<bool()>;
// Receives each request of one connection, in order, on that connection's
// thread. The next request is read once the previous one has been answered.
using XPCRequestHandler = std::function<void(std::string request, XPCReplyHandler reply, XPCConnectionClosed closed)>;
// Accepts a connection by returning its request handler, or refuses it.
using XPCListenerDelegate = std::function<std::optional<XPCRequestHandler>(const IncomingConnection&)>;

// A connection the listener closed unserved, and why (not one its delegate
// refused: the delegate knows why it did).
struct RefusedConnection {
    uid_t uid;
    pid_t pid;
    std::string_view reason;
};

struct XPCListenerLimits {
    std::size_t connections = maxConnections;
    std::size_t connectionsPerUser = maxConnectionsPerUser;
    // Time a client has for each request to arrive completely; after that
    // its connection is closed.
    std::chrono::milliseconds requestWait = requestArrivalWait;
    // Connections of one user whose executables are judged at a time; the
    // others wait (up to requestWait) before anything of theirs is read.
    std::size_t judgementsPerUser = maxJudgementsPerUser;
    // Bytes of a request frame handed to the request handler; the rest of a
    // longer frame is read and dropped, so a handler that refuses long
    // requests sees that it is too long without the daemon holding it.
    std::size_t requestBytesKept = maxXPCFrameLength;
};

// The root side of a Mach service of the system domain: the Unix stream
// socket <socketDirectory>/<name>.
//
// Every connection is served on a thread of its own. Before any request
// byte is read, the client's process (SO_PEERCRED, pinned by a pidfd) must
// run an executable (/proc/PID/exe) that satisfies the connection
// code-signing requirement, and the delegate must accept it; a refused
// connection is closed with nothing written, an accepted one gets the byte
// xpcAcceptByte. The executable judged is the one the connecting process
// runs when the connection is accepted: a process that connects and then
// replaces its image by exec is judged by its new image, since the kernel
// records no image with the connection. Sharing the socket with another
// process (fork, descriptor passing) is not detected.
//
// Connections are counted by the effective user id of the connecting
// process, from the moment they are accepted until their thread ends. A user
// who holds connectionsPerUser is refused. When all `connections` are taken,
// a user who holds none, and the preferred user (the owner of the service)
// while she holds fewer than connectionsPerUser, still get one: the listener
// closes a connection of the user who holds the most, choosing among that
// user's connections (and those of anyone who holds as many) one that waits
// for a request before one whose request is being served, and the oldest
// among equals. A connection waits for a request while it is judged, before
// its first request and between requests; it is being served from the moment
// its request has been read until the reply is handed back, and a reply for
// a closed connection is dropped. The preferred user's connections are never
// closed to make room, whoever asks and however many she holds, so that no
// number of accounts can take her connections from her; a newcomer who finds
// only hers to close is refused. Any other user who already holds a
// connection is refused while all are taken, so a user can never renew her
// way past the others. A closed connection's thread ends promptly (it may
// drain what its client had already sent, a socket buffer at most, or finish
// a judgement under way, or the request handler it is in); its place among
// the `connections` passes to the newcomer at once, while it counts for its
// own user until its thread ends.
class XPCListener {
public:
    // Creates the directory when missing (0755), refuses one that is a
    // symbolic link, not owned by this process's effective user, or writable
    // by group or others; takes the exclusive lock <name>.lock (a second
    // listener for the same name fails), replaces a stale socket, binds,
    // makes the socket 0666 and listens. Throws Error{"NSPOSIXErrorDomain",
    // errno} on failure (EADDRINUSE when another listener holds the name).
    explicit XPCListener(std::string machServiceName, std::filesystem::path socketDirectory = defaultXPCSocketDirectory,
                         XPCListenerLimits limits = {});
    // Stops and waits for every connection thread. run() must have returned.
    ~XPCListener();
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    // Without a delegate every connection is refused; without a requirement
    // any executable passes.
    void setDelegate(XPCListenerDelegate delegate);
    void setConnectionCodeSigningRequirement(std::string requirement);
    // Whether a user is the preferred one, asked as connections are accepted,
    // on the thread that runs run() and under the listener's lock: it must be
    // quick, safe from that thread, and must not call back into the listener.
    // An exception counts as false. Without it no user is preferred.
    void setPreferredUser(std::function<bool(uid_t)> preferred);
    // Told of each connection refused before the delegate was asked, on the
    // thread that refused it and outside the listener's lock: it must be
    // quick and must not block.
    void setRefusalObserver(std::function<void(const RefusedConnection&)> observe);

    // Connections are accepted by run() only after resume().
    void resume();
    // The accept loop: serves connections until stop(); the daemon's main
    // thread runs it for good. Connection threads are waited for before it
    // returns.
    void run();
    // Ends run() and every connection; callable from any thread.
    void stop();

    const std::filesystem::path& socketPath() const { return socketPath_; }

    struct State;

private:
    std::filesystem::path socketPath_;
    FileDescriptor lock_;
    FileDescriptor socket_;
    std::shared_ptr<State> state_;
};

}  // namespace velmorandi
