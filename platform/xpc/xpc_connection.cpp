/*
 * Carries requests one at a time over a Unix socket to a service run by root, connecting on the
 * first request and checking the peer before anything is sent. Queued requests are taken by a
 * worker thread that starts on resume and hands each outcome to its handlers; a synchronous
 * request does the same exchange on the caller's thread. Invalidation drops the queue, wakes
 * blocked I/O and waits for a running handler. Once an exchange fails the connection stays broken
 * and does not reconnect.
 */
#include "platform/xpc/xpc_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/security/code_signing.hpp"
#include "platform/xpc/peer_process.hpp"

namespace velmorandi {
namespace {

struct Pending {
    std::string bytes;
    XPCConnection::ReplyHandler onReply;
    XPCConnection::ErrorHandler onError;
};

// What carrying one request came to: the reply, an error code, or nothing
// because the connection was invalidated meanwhile.
struct Invalidated {};
using Outcome = std::variant<std::string, int, Invalidated>;

// Whether the file the service was started from is one that can be judged:
// an absolute path to a regular file owned by root, and satisfies the
// requirement.
bool serviceSatisfies(const PeerProcess& peer, const std::string& requirement) {
    // The path is the process's own word, so the caller first makes sure that the peer runs as
    // root.
    const auto executable = peer.firstArgument();
    if (!executable || !executable->starts_with('/')) return false;
    // O_NONBLOCK keeps the open from hanging on a FIFO. The checks and the requirement then use
    // this one descriptor, so a file swapped in at the path afterwards is not the one judged.
    const FileDescriptor file(::open(executable->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0) return false;
    return satisfiesRequirement(file.get(), requirement);
}

}  // namespace

struct XPCConnection::State {
    State(std::string name, std::uint64_t options, std::filesystem::path directory)
        : socketPath(directory / name), privileged((options & XPCConnection::privileged) != 0) {}

    const std::filesystem::path socketPath;
    const bool privileged;
    std::optional<std::string> requirement;
    WakeSignal wake;

    // Guards the queue, resumed, the thread object and changes to the requirement. The invalidated
    // flag is set under it too, so the worker cannot miss the change between testing its condition
    // and going to sleep, but it is atomic because it is also read without the mutex.
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Pending> queue;
    bool resumed = false;
    std::atomic<bool> invalidated = false;
    std::thread thread;

    // Held while a handler runs, so invalidate can wait for it.
    std::mutex handlerMutex;

    // The worker's own.
    FileDescriptor socket;
    // Set after a failed connect or exchange; every later request then gets xpcConnectionInvalid.
    bool broken = false;

    // Returns a string, whose content carry ignores, once the socket is ready; an int is the error
    // code, and Invalidated means woken or out of time. The member socket is set only after every
    // check has passed.
    Outcome establish(SocketIO::Deadline deadline) {
        struct sockaddr_un address;
        if (!privileged || socketPath.filename().empty() || !unixSocketAddress(socketPath, address))
            return xpcConnectionInvalid;
        FileDescriptor candidate(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!candidate) return xpcConnectionInvalid;
        while (::connect(candidate.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return xpcConnectionInvalid;
            // The listener's backlog is full; a non-blocking Unix socket
            // cannot wait for room, so try again shortly.
            if (deadline && std::chrono::steady_clock::now() >= *deadline) return Invalidated{};
            // The poll is both the 10 ms pause between attempts and the way an invalidation cuts
            // the retries short.
            struct pollfd wakeup = {wake.get(), POLLIN, 0};
            if (::poll(&wakeup, 1, 10) > 0) return Invalidated{};
        }

        struct ucred credentials {};
        socklen_t length = sizeof credentials;
        // The service must run as root even when no signing requirement was set.
        if (::getsockopt(candidate.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != 0)
            return xpcConnectionInvalid;
        if (requirement) {
            const auto peer = PeerProcess::ofSocket(candidate.get());
            if (!peer || peer->effectiveUserIdentifier() != 0) return xpcConnectionInvalid;
            if (!serviceSatisfies(*peer, *requirement)) return xpcConnectionCodeSigningRequirementFailure;
        }

        // The request waits for the listener's accept byte, so nothing is sent to a listener that
        // turns this client away.
        char accepted = 0;
        switch (SocketIO(candidate.get(), wake.get()).receive(&accepted, 1, deadline)) {
            case IOStatus::complete:
                if (accepted != xpcAcceptByte) return xpcConnectionInvalid;
                break;
            case IOStatus::woken:
            case IOStatus::timedOut:
                return Invalidated{};
            default:
                return xpcConnectionInvalid;
        }
        socket = std::move(candidate);
        return std::string();
    }

    // Nothing (Invalidated) when woken or past the deadline, if there is one.
    Outcome carry(const std::string& request, SocketIO::Deadline deadline = std::nullopt) {
        if (broken) return xpcConnectionInvalid;
        if (!socket) {
            Outcome established = establish(deadline);
            if (!std::holds_alternative<std::string>(established)) {
                // Only an error code breaks the connection here. Running out of time while
                // connecting leaves no socket behind, so a later synchronous request may try
                // again.
                broken = std::holds_alternative<int>(established);
                return established;
            }
        }
        SocketIO io(socket.get(), wake.get());
        std::string reply;
        IOStatus status = io.sendFrame(request, deadline);
        if (status == IOStatus::complete) status = io.receiveFrame(reply, maxXPCFrameLength, deadline);
        if (status == IOStatus::complete) return reply;
        // An exchange cut short may leave part of a frame or a late reply on the stream, which the
        // next request would take for its own, so the socket is dropped even on a timeout.
        socket.reset();
        broken = true;
        if (status == IOStatus::woken || status == IOStatus::timedOut) return Invalidated{};
        return xpcConnectionInterrupted;
    }

    void deliver(Pending& item, Outcome outcome) {
        if (std::holds_alternative<Invalidated>(outcome)) return;
        const std::lock_guard lock(handlerMutex);
        // Looked at again under handlerMutex: invalidate sets the flag before it takes that mutex,
        // so a handler has either finished by the time invalidate returns or does not start.
        if (invalidated) return;
        try {
            if (auto* reply = std::get_if<std::string>(&outcome)) {
                if (item.onReply) item.onReply(std::move(*reply));
            } else if (item.onError) {
                item.onError(Error(std::string(cocoaErrorDomain), std::get<int>(outcome)));
            }
        } catch (...) {
            // A handler's failure must not end the connection's thread.
        }
    }

    void work() {
        for (;;) {
            Pending item;
            {
                std::unique_lock lock(mutex);
                // Invalidation is tested before the queue, so requests still waiting are not sent.
                queued.wait(lock, [this] { return invalidated || !queue.empty(); });
                if (invalidated) return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            // Runs without the mutex, so requests can be queued, and the connection invalidated,
            // while this one is on the wire.
            deliver(item, carry(item.bytes));
        }
    }
};

XPCConnection::XPCConnection(std::string machServiceName, std::uint64_t options, std::filesystem::path socketDirectory)
    : state_(std::make_shared<State>(std::move(machServiceName), options, std::move(socketDirectory))) {}

XPCConnection::~XPCConnection() {
    invalidate();
    if (!state_->thread.joinable()) return;
    // A handler may destroy the connection, and a thread cannot join itself. Detaching is enough,
    // as the worker holds its own reference to the state.
    if (state_->thread.get_id() == std::this_thread::get_id())
        state_->thread.detach();
    else
        state_->thread.join();
}

void XPCConnection::setCodeSigningRequirement(std::string requirement) {
    const std::lock_guard lock(state_->mutex);
    // Ignored after resume, because the worker reads the requirement without the mutex.
    if (!state_->resumed) state_->requirement = std::move(requirement);
}

void XPCConnection::resume() {
    const std::lock_guard lock(state_->mutex);
    if (state_->resumed || state_->invalidated) return;
    state_->resumed = true;
    // The thread is assigned with the mutex held and the worker's first step is to take it, so a
    // handler that calls invalidate finds the worker's id already in place.
    state_->thread = std::thread([state = state_] { state->work(); });
}

void XPCConnection::request(std::string bytes, ReplyHandler onReply, ErrorHandler onError) {
    {
        const std::lock_guard lock(state_->mutex);
        // After invalidation the request is dropped and neither handler is called. Requests made
        // before resume stay queued until the worker starts.
        if (state_->invalidated) return;
        state_->queue.push_back({std::move(bytes), std::move(onReply), std::move(onError)});
    }
    state_->queued.notify_one();
}

XPCConnection::Result XPCConnection::requestSynchronously(const std::string& bytes,
                                                          std::chrono::steady_clock::time_point deadline) {
    if (state_->invalidated) return {};
    // Uses the socket and the broken flag without a lock, so calls must not overlap one another or
    // run beside a resumed worker.
    Outcome outcome = state_->carry(bytes, deadline);
    if (state_->invalidated) return {};
    if (auto* reply = std::get_if<std::string>(&outcome)) return {.reply = std::move(*reply), .error = std::nullopt};
    if (const int* code = std::get_if<int>(&outcome))
        return {.reply = std::nullopt, .error = Error(std::string(cocoaErrorDomain), *code)};
    // Neither a reply nor an error: the deadline passed or the wait was woken.
    return {};
}

void XPCConnection::invalidate() {
    std::deque<Pending> dropped;
    std::thread::id worker;
    {
        const std::lock_guard lock(state_->mutex);
        state_->invalidated = true;
        // The dropped handlers are destroyed when this function returns, outside the mutex, so
        // whatever they captured may call back into the connection as it goes.
        dropped.swap(state_->queue);
        worker = state_->thread.get_id();
    }
    state_->queued.notify_all();
    state_->wake.raise();
    // On the worker's own thread a handler is already holding handlerMutex, and locking it again
    // would deadlock. Other threads take and release it just to wait for that handler.
    if (worker != std::this_thread::get_id()) {
        const std::lock_guard wait(state_->handlerMutex);
    }
}

}  // namespace velmorandi
