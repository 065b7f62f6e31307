#include "platform/xpc/xpc_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/xpc/peer_process.hpp"

namespace velmorandi {
namespace {

Error posixError(int error) {
    return Error(std::string(posixErrorDomain), error);
}

// What a connection's thread, the reply handlers of its requests and the
// listener share.
struct ServerConnection {
    ServerConnection(uid_t uid, int socket) : uid(uid), socket(socket) {}

    // Ends the connection from another thread: its transfers fail at once
    // and its thread stops at the next look.
    void close() {
        const std::lock_guard lock(mutex);
        closed = true;
        if (socket >= 0) ::shutdown(socket, SHUT_RDWR);
        changed.notify_all();
    }
    // Whether the connection was closed, or its client has closed its end:
    // no reply can reach it either way.
    bool gone() {
        const std::lock_guard lock(mutex);
        if (closed) return true;
        struct pollfd entry = {socket, 0, 0};
        return socket >= 0 && ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
    // Called by the connection's thread before it closes the socket, so that
    // close() never shuts down a descriptor number that has been reused.
    void forgetSocket() {
        const std::lock_guard lock(mutex);
        socket = -1;
    }

    const uid_t uid;
    std::mutex mutex;
    std::condition_variable changed;
    int socket;                 // open until forgetSocket()
    std::uint64_t request = 0;  // the request whose reply is awaited
    std::optional<std::string> reply;
    bool abandoned = false;  // every reply handler of the request went uncalled
    bool serving = false;    // a request has been read and its reply not yet taken
    // Set under the mutex; read without it by request handlers that look
    // whether to go on.
    std::atomic<bool> closed = false;
};

// Held by every copy of one request's reply handler; hands the reply to the
// connection's thread, which alone writes to the socket, so a slow client
// never blocks the thread that replies.
class ReplyToken {
public:
    ReplyToken(std::shared_ptr<ServerConnection> connection, std::uint64_t request)
        : connection_(std::move(connection)), request_(request) {}
    ReplyToken(const ReplyToken&) = delete;
    ReplyToken& operator=(const ReplyToken&) = delete;
    ~ReplyToken() {
        const std::lock_guard lock(connection_->mutex);
        if (used_ || connection_->request != request_) return;
        connection_->abandoned = true;
        connection_->changed.notify_all();
    }

    void send(std::string reply) {
        const std::lock_guard lock(connection_->mutex);
        if (std::exchange(used_, true) || connection_->closed || connection_->request != request_) return;
        connection_->reply = std::move(reply);
        connection_->changed.notify_all();
    }

private:
    std::shared_ptr<ServerConnection> connection_;
    const std::uint64_t request_;
    bool used_ = false;  // guarded by the connection's mutex
};

void checkSocketDirectory(const std::filesystem::path& directory) {
    if (!itemExists(directory)) createDirectories(directory, 0755);
    const auto attributes = attributesOfItem(directory);
    if (!attributes) throw posixError(ENOENT);
    if (attributes->type == FileType::symbolicLink) throw posixError(ELOOP);
    if (attributes->type != FileType::directory) throw posixError(ENOTDIR);
    if (attributes->ownerID != ::geteuid() || (attributes->permissions & 022) != 0) throw posixError(EPERM);
}

bool validServiceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

struct XPCListener::State {
    explicit State(XPCListenerLimits limits) : limits(limits) {}

    struct Worker {
        std::thread thread;
        std::shared_ptr<ServerConnection> connection;
        bool finished = false;
        bool evicted = false;  // closed to make room; counted for its user alone
    };

    const XPCListenerLimits limits;
    WakeSignal stopSignal;
    std::mutex mutex;
    std::condition_variable resumedOrStopping;
    std::optional<std::string> requirement;
    XPCListenerDelegate delegate;
    std::function<bool(uid_t)> preferred;
    std::function<void(const RefusedConnection&)> refusalObserver;
    bool resumed = false;
    bool stopping = false;
    std::list<Worker> workers;  // oldest first
    std::size_t counted = 0;    // workers neither finished nor evicted
    // Every worker of each user whose thread has not ended, evicted or not.
    std::map<uid_t, std::size_t> connectionsOfUser;
    std::map<uid_t, std::size_t> judgementsOfUser;
    std::condition_variable judgementEnded;

    void tellRefusal(uid_t uid, pid_t pid, std::string_view reason) {
        std::function<void(const RefusedConnection&)> observe;
        {
            const std::lock_guard lock(mutex);
            observe = refusalObserver;
        }
        if (observe) observe({uid, pid, reason});
    }

    // Joins the threads of finished connections.
    void reap() {
        std::list<Worker> finished;
        {
            const std::lock_guard lock(mutex);
            for (auto it = workers.begin(); it != workers.end();) {
                const auto next = std::next(it);
                if (it->finished) finished.splice(finished.end(), workers, it);
                it = next;
            }
        }
        for (auto& worker : finished) worker.thread.join();
    }

    void finish(std::list<Worker>::iterator worker) {
        const std::lock_guard lock(mutex);
        worker->finished = true;
        if (!worker->evicted) --counted;
        uncountForUser(worker->connection->uid);
    }

    // With the mutex held, as every function below.
    void uncountForUser(uid_t uid) {
        if (--connectionsOfUser[uid] == 0) connectionsOfUser.erase(uid);
    }

    bool isPreferred(uid_t uid) const {
        try {
            return preferred && preferred(uid);
        } catch (...) {
            return false;
        }
    }

    // The connection to close so that a newcomer fits: of the users who hold
    // the most, a connection waiting for a request before one being served,
    // the oldest among equals; never one of the preferred user's.
    std::list<Worker>::iterator evictionCandidate() {
        auto chosen = workers.end();
        std::pair<std::size_t, bool> best{0, false};  // connections of its user, waiting
        std::map<uid_t, bool> preferredUsers;
        for (auto it = workers.begin(); it != workers.end(); ++it) {
            if (it->finished || it->evicted) continue;
            const uid_t uid = it->connection->uid;
            auto known = preferredUsers.find(uid);
            if (known == preferredUsers.end()) known = preferredUsers.emplace(uid, isPreferred(uid)).first;
            if (known->second) continue;
            bool waiting;
            {
                const std::lock_guard connectionLock(it->connection->mutex);
                waiting = !it->connection->serving;
            }
            const std::pair<std::size_t, bool> rank{connectionsOfUser[uid], waiting};
            if (chosen == workers.end() || rank > best) {
                chosen = it;
                best = rank;
            }
        }
        return chosen;
    }

    void evict(std::list<Worker>::iterator worker) {
        // Its user keeps it until its thread ends, which may take a while
        // when the thread is inside a request handler: evicting again and
        // again then never lets one user hold more threads than her share.
        worker->evicted = true;
        --counted;
        worker->connection->close();
        judgementEnded.notify_all();  // it may be waiting for a judgement
    }

    // Whether a connection of `uid` may be served now, making room for it
    // when it may have the room of another.
    bool makeRoom(uid_t uid) {
        const auto held = connectionsOfUser.find(uid);
        const std::size_t count = held == connectionsOfUser.end() ? 0 : held->second;
        if (count >= limits.connectionsPerUser) return false;
        if (counted < limits.connections) return true;
        if (count > 0 && !isPreferred(uid)) return false;
        const auto victim = evictionCandidate();
        if (victim == workers.end()) return false;
        evict(victim);
        return true;
    }

    // Holds one of the few judgements a user may have running at a time, so
    // that one user's connections cannot occupy the daemon with judging.
    class JudgementSlot {
    public:
        JudgementSlot(State& state, ServerConnection& connection, std::chrono::steady_clock::time_point deadline)
            : state_(state), uid_(connection.uid) {
            const auto closed = [&connection] {
                const std::lock_guard connectionLock(connection.mutex);
                return connection.closed.load();
            };
            const uid_t uid = uid_;
            const auto free = [&] { return state.judgementsOfUser[uid] < state.limits.judgementsPerUser; };
            std::unique_lock lock(state.mutex);
            const bool ready =
                state.judgementEnded.wait_until(lock, deadline, [&] { return state.stopping || closed() || free(); });
            ended_ = state.stopping || closed();
            held_ = ready && !ended_;
            if (held_) ++state.judgementsOfUser[uid];
            else if (state.judgementsOfUser[uid] == 0) state.judgementsOfUser.erase(uid);
        }
        JudgementSlot(const JudgementSlot&) = delete;
        JudgementSlot& operator=(const JudgementSlot&) = delete;
        ~JudgementSlot() {
            if (!held_) return;
            const std::lock_guard lock(state_.mutex);
            if (--state_.judgementsOfUser[uid_] == 0) state_.judgementsOfUser.erase(uid_);
            state_.judgementEnded.notify_all();
        }
        explicit operator bool() const { return held_; }
        // Not held although the connection is still open: the user's
        // judgements were all taken until the deadline.
        bool timedOut() const { return !held_ && !ended_; }

    private:
        State& state_;
        const uid_t uid_;
        bool held_ = false;
        bool ended_ = false;  // the listener stopped or the connection closed meanwhile
    };

    // The request handler of an accepted connection and the process id of
    // the client that was judged.
    std::optional<std::pair<XPCRequestHandler, pid_t>> admit(int socket, ServerConnection& connection,
                                                             std::chrono::steady_clock::time_point deadline) {
        const JudgementSlot slot(*this, connection, deadline);
        if (!slot) {
            if (slot.timedOut()) tellRefusal(connection.uid, -1, "limit of judgements per user reached");
            return std::nullopt;
        }
        const auto peer = PeerProcess::ofSocket(socket);
        if (!peer) return std::nullopt;
        std::optional<std::string> demanded;
        XPCListenerDelegate decide;
        {
            const std::lock_guard lock(mutex);
            demanded = requirement;
            decide = delegate;
        }
        if (demanded) {
            const FileDescriptor executable = peer->openExecutable();
            const RequirementVerdict verdict =
                executable ? judgeRequirement(executable.get(), *demanded) : RequirementVerdict::unreadable;
            if (verdict != RequirementVerdict::satisfied) {
                tellRefusal(peer->effectiveUserIdentifier(), peer->processIdentifier(), describe(verdict));
                return std::nullopt;
            }
        }
        if (!decide) return std::nullopt;
        try {
            auto handler = decide(IncomingConnection{peer->processIdentifier(), peer->effectiveUserIdentifier()});
            if (!handler) return std::nullopt;
            return std::make_pair(std::move(*handler), peer->processIdentifier());
        } catch (...) {
            return std::nullopt;
        }
    }

    void serve(const std::shared_ptr<ServerConnection>& connection, int socket) {
        SocketIO io(socket, stopSignal.get());
        const auto deadline = [this] { return std::chrono::steady_clock::now() + limits.requestWait; };
        const auto admitted = admit(socket, *connection, deadline());
        if (!admitted) return;
        auto [handler, judged] = std::move(*admitted);
        if (!handler) return;
        // The process judged is the one that connected. A request written by
        // any other process holding the socket (a child it was handed to, the
        // parent of a program that connected and then exec'd) ends the
        // connection unread.
        io.requireSender(judged);
        if (io.send(std::string_view(&xpcAcceptByte, 1), deadline()) != IOStatus::complete) return;

        for (std::uint64_t number = 1;; ++number) {
            std::string request;
            if (io.receiveFrame(request, maxXPCFrameLength, deadline(), limits.requestBytesKept) != IOStatus::complete)
                break;
            {
                const std::lock_guard lock(connection->mutex);
                if (connection->closed) break;
                connection->request = number;
                connection->reply.reset();
                connection->abandoned = false;
                connection->serving = true;
            }
            try {
                const auto token = std::make_shared<ReplyToken>(connection, number);
                handler(
                    std::move(request), [token](std::string reply) { token->send(std::move(reply)); },
                    [connection] { return connection->gone(); });
            } catch (...) {
                break;
            }
            std::unique_lock lock(connection->mutex);
            connection->changed.wait(lock,
                                     [&] { return connection->reply || connection->abandoned || connection->closed; });
            if (!connection->reply || connection->closed) break;
            const std::string reply = std::move(*connection->reply);
            connection->reply.reset();
            // A client slow to read its reply no longer holds the daemon.
            connection->serving = false;
            lock.unlock();
            if (io.sendFrame(reply, deadline()) != IOStatus::complete) break;
        }
    }
};

XPCListener::XPCListener(std::string machServiceName, std::filesystem::path socketDirectory, XPCListenerLimits limits)
    : state_(std::make_shared<State>(limits)) {
    if (!validServiceName(machServiceName)) throw posixError(EINVAL);
    checkSocketDirectory(socketDirectory);
    socketPath_ = socketDirectory / machServiceName;
    struct sockaddr_un address;
    if (!unixSocketAddress(socketPath_, address)) throw posixError(ENAMETOOLONG);

    const auto lockPath = socketDirectory / (machServiceName + ".lock");
    lock_ = FileDescriptor(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!lock_) throw posixError(errno);
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) throw posixError(errno == EWOULDBLOCK ? EADDRINUSE : errno);

    // Holding the lock, whatever sits at the socket's path is a leftover.
    if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) throw posixError(errno);
    socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket_) throw posixError(errno);
    // Accepted sockets inherit this: every byte a client sends then comes
    // with the credentials of the process that sent it, not only those of
    // the process that connected.
    const int passCredentials = 1;
    if (::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0)
        throw posixError(errno);
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw posixError(errno);
    if (::chmod(socketPath_.c_str(), 0666) != 0 || ::listen(socket_.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(socketPath_.c_str());
        throw posixError(error);
    }
}

XPCListener::~XPCListener() {
    stop();
    state_->reap();
    ::unlink(socketPath_.c_str());
}

void XPCListener::setDelegate(XPCListenerDelegate delegate) {
    const std::lock_guard lock(state_->mutex);
    state_->delegate = std::move(delegate);
}

void XPCListener::setConnectionCodeSigningRequirement(std::string requirement) {
    const std::lock_guard lock(state_->mutex);
    state_->requirement = std::move(requirement);
}

void XPCListener::setPreferredUser(std::function<bool(uid_t)> preferred) {
    const std::lock_guard lock(state_->mutex);
    state_->preferred = std::move(preferred);
}

void XPCListener::setRefusalObserver(std::function<void(const RefusedConnection&)> observe) {
    const std::lock_guard lock(state_->mutex);
    state_->refusalObserver = std::move(observe);
}

void XPCListener::resume() {
    const std::lock_guard lock(state_->mutex);
    state_->resumed = true;
    state_->resumedOrStopping.notify_all();
}

void XPCListener::stop() {
    const std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->resumedOrStopping.notify_all();
    state_->judgementEnded.notify_all();
    for (auto& worker : state_->workers) {
        const std::lock_guard connectionLock(worker.connection->mutex);
        worker.connection->closed = true;
        worker.connection->changed.notify_all();
    }
    state_->stopSignal.raise();
}

void XPCListener::run() {
    const std::shared_ptr<State> state = state_;
    {
        std::unique_lock lock(state->mutex);
        state->resumedOrStopping.wait(lock, [&] { return state->resumed || state->stopping; });
    }
    for (;;) {
        struct pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {state->stopSignal.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) break;
        state->reap();
        FileDescriptor client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            // Out of descriptors: give finishing connections a moment.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        struct ucred credentials {};
        socklen_t length = sizeof credentials;
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;

        std::unique_lock lock(state->mutex);
        if (state->stopping) break;
        if (!state->makeRoom(credentials.uid)) {
            // Refused: closed with nothing written.
            lock.unlock();
            state->tellRefusal(credentials.uid, credentials.pid, "limit of connections reached");
            continue;
        }
        auto connection = std::make_shared<ServerConnection>(credentials.uid, client.get());
        const auto worker = state->workers.insert(state->workers.end(), State::Worker{{}, connection});
        ++state->connectionsOfUser[credentials.uid];
        ++state->counted;
        try {
            worker->thread = std::thread([state, worker, connection, socket = std::move(client)]() mutable {
                state->serve(connection, socket.get());
                connection->forgetSocket();
                socket.reset();
                state->finish(worker);
            });
        } catch (const std::system_error&) {
            --state->counted;
            state->uncountForUser(credentials.uid);
            state->workers.erase(worker);
        }
    }
    std::list<State::Worker> remaining;
    {
        const std::lock_guard lock(state->mutex);
        remaining.splice(remaining.end(), state->workers);
    }
    for (auto& worker : remaining) worker.thread.join();
}

}  // namespace velmorandi
