/*
 * Carries traffic from the mixed proxy port and from the TUN device to the test server's Unix
 * socket, in one thread around the caller's poll loop. A round is prepare(), poll, then handle(),
 * which runs the handlers prepare() stored and ends in tick(); deadline() tells how long the poll
 * may last. A proxy connection collects its request until decide() either opens the upstream and
 * starts relaying or queues a last answer, while a TUN flow lives in stack_ and has a Relay for
 * its Unix socket. Handlers hold references to connections and relays, so they mark what is
 * finished, and the removal waits for tick().
 */
#include "sim/ruvo/traffic.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "sim/ruvo/test_network.hpp"

namespace velmorandi::sim {
namespace {

constexpr std::size_t relayBuffer = 16384;  // each way, a proxy connection's bytes in flight
// Bounds one round of reading, so that a busy device cannot keep the sockets and timers waiting.
constexpr std::size_t packetsPerRound = 64;

std::string peerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// Reads what fits into `buffer` up to `limit` bytes: the count, 0 at end of
// stream, -1 when nothing is there now, -2 when the peer is gone.
ssize_t receiveInto(int fd, std::string& buffer, std::size_t limit) {
    // A full buffer must not reach recv(): asked for 0 bytes it would return 0, which callers take
    // for the end of the stream.
    if (buffer.size() >= limit) return -1;
    char chunk[relayBuffer];
    // Reads no more than the room left: with 16000 bytes held and a limit of 16384, at most 384.
    const ssize_t count = ::recv(fd, chunk, std::min(sizeof chunk, limit - buffer.size()), 0);
    if (count > 0) buffer.append(chunk, static_cast<std::size_t>(count));
    if (count < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
    return count;
}

// Sends the front of `buffer`; false when the peer is gone.
bool sendFrom(int fd, std::string& buffer) {
    if (buffer.empty()) return true;
    // The kernel may take just a part; the rest stays at the front for the next call. MSG_NOSIGNAL
    // makes a vanished peer an error instead of a SIGPIPE that would end the core.
    const ssize_t count = ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count > 0) buffer.erase(0, static_cast<std::size_t>(count));
    // errno is looked at only after a failed send, as a successful one does not set it.
    return count >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

const std::string beyond = "The simulated Mac reaches only its test server, " +
                           std::string(testnet::serverAddressText) + ":80 (" + std::string(testnet::serverName) +
                           ").\n";
const std::string howToAsk =
    "This is the core's mixed port: ask it with CONNECT host:port, with an absolute http:// URL, or by SOCKS5.\n";

}  // namespace

// One client of the mixed port. It starts in head, where its request gathers in in, and moves
// once, to relaying through through() or to closing through answer(). toUpstream and toClient
// queue what the other side has not taken yet.
struct Traffic::Connection {
    FileDescriptor client, upstream;
    std::string peer;
    enum Phase { head, relaying, closing } phase = head;
    bool greeted = false;  // SOCKS5: the method is chosen
    std::string in, toUpstream, toClient;
    // An end of stream is noted per direction, because the other one may still have bytes to
    // deliver. upstreamShut records that the client's end was passed on, and done asks tick() to
    // remove the connection.
    bool clientEof = false, upstreamEof = false, upstreamShut = false, done = false;
    // Fixed at the accept while the request is read, restarted by traffic while relaying.
    Clock::time_point deadline;
};

// The Unix socket of one TUN flow. The client's bytes wait in stack_ and not here, so the relay
// holds just the line that must precede them.
struct Traffic::Relay {
    std::uint32_t flow = 0;
    FileDescriptor upstream;
    std::string head;  // the first line, before the client's bytes
    // eof: the test server has finished or is gone, and the stack was told. shut: the client's end
    // was passed on to the server.
    bool eof = false, shut = false;
};

Traffic::Traffic(TrafficSettings settings, std::ostream& log) : settings_(std::move(settings)), log_(log) {
    // Without a usable port there is no listener, but a TUN device can still be attached.
    if (settings_.mixedPort <= 0 || settings_.mixedPort > 65535) return;
    in_addr parsed{};
    // An address that does not parse falls back to loopback, so a mistake cannot open the port to
    // other hosts.
    if (::inet_pton(AF_INET, settings_.bindAddress.c_str(), &parsed) != 1) settings_.bindAddress = "127.0.0.1";
    // Must be set before bind(), which reads it to decide whether to try again.
    bindUntil_ = Clock::now() + settings_.bindRetry;
    bind();
}

// Defined here because Connection and Relay are complete types only in this file, and destroying
// the containers needs them complete.
Traffic::~Traffic() = default;

void Traffic::bind() {
    // No retry pending means this is the first attempt. It has to be read before the reset, and it
    // keeps the repeated attempts from printing the message again.
    const bool first = !nextBind_;
    nextBind_.reset();
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(settings_.mixedPort));
    ::inet_pton(AF_INET, settings_.bindAddress.c_str(), &address.sin_addr);
    const std::string where = settings_.bindAddress + ":" + std::to_string(settings_.mixedPort);
    // The chain stops at the first call that fails, so errno belongs to that call; listener_ is
    // set only when every step has worked.
    if (fd && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd.get(), 128) == 0) {
        listener_ = std::move(fd);
        return;
    }
    // Saved before anything else, since later calls may overwrite errno.
    const int error = errno;
    // A core that is stopping may hold the port a little longer.
    if (error == EADDRINUSE && Clock::now() < *bindUntil_) {
        if (first)
            std::cerr << "ruvo: the mixed port " << where << " is in use; trying again for "
                      << settings_.bindRetry.count() / 1000.0 << " s, then going on without the proxy" << std::endl;
        // deadline() reports this time, so the poll wakes for the next attempt, which tick()
        // makes.
        nextBind_ = Clock::now() + std::chrono::milliseconds(100);
        return;
    }
    if (first)
        std::cerr << "ruvo: cannot listen on the mixed port " << where << " (" << std::strerror(error)
                  << "); going on without the proxy" << std::endl;
}

// The descriptor stays the caller's: it is kept as a plain number, and release() forgets it
// without closing it. It has to be non-blocking, because readTun() reads until the device has
// nothing more.
void Traffic::attachTun(int descriptor, std::string name) {
    tun_ = descriptor;
    tunName_ = std::move(name);
    const int flags = ::fcntl(tun_, F_GETFL);
    if (flags >= 0) ::fcntl(tun_, F_SETFL, flags | O_NONBLOCK);
}

// Closes the listener and both ends of every connection. Handlers stored by the last prepare()
// refer to the cleared entries, so handle() must not run again before a new prepare().
void Traffic::release() {
    listener_.reset();
    connections_.clear();
    relays_.clear();
    tun_ = -1;
}

// Appends to fds behind whatever the caller has put there; the size before this call is the from
// that handle() needs. Each entry added gets one handler, in the same order.
void Traffic::prepare(std::vector<pollfd>& fds) {
    handlers_.clear();
    const auto add = [&](int fd, short events, std::function<void(short)> handler) {
        // An entry without events would still report a hang-up, and with nobody to act on it the
        // poll would return at once again and again. So a socket with nothing to do is left out of
        // the round.
        if (fd < 0 || events == 0) return;
        fds.push_back({fd, events, 0});
        handlers_.push_back(std::move(handler));
    };
    if (listener_) add(listener_.get(), POLLIN, [this](short) { accept(); });
    for (auto& connection : connections_) {
        if (connection.done) continue;
        // POLLOUT is asked for only while bytes are waiting, as an idle socket is nearly always
        // writable and would keep waking the loop.
        short client = connection.toClient.empty() ? 0 : POLLOUT;
        // While relaying, reading stops at a full toUpstream. The bytes then stay in the kernel
        // and TCP slows the client down, so a slow server costs no more memory. In closing nothing
        // more is read.
        if (connection.phase == Connection::head ||
            (connection.phase == Connection::relaying && !connection.clientEof &&
             connection.toUpstream.size() < relayBuffer))
            client |= POLLIN;
        add(connection.client.get(), client, [this, &connection](short events) { fromClient(connection, events); });
        if (connection.upstream && connection.phase == Connection::relaying) {
            short upstream = connection.toUpstream.empty() ? 0 : POLLOUT;
            if (!connection.upstreamEof && connection.toClient.size() < relayBuffer) upstream |= POLLIN;
            add(connection.upstream.get(), upstream,
                [this, &connection](short events) { fromUpstream(connection, events); });
        }
    }
    if (tun_ >= 0) add(tun_, POLLIN, [this](short) { readTun(); });
    for (auto& entry : relays_) {
        const auto& flow = entry.first;
        // A plain reference, which the lambda below can capture; before C++20 a structured binding
        // could not be captured.
        auto& relay = entry.second;
        short events = relay.head.empty() && stack_.pending(flow).empty() ? 0 : POLLOUT;
        // Reads from the server only as fast as the stack can take bytes for the client, the same
        // brake as for proxy connections.
        if (!relay.eof && stack_.room(flow) > 0) events |= POLLIN;
        add(relay.upstream.get(), events, [this, &relay](short revents) { pumpRelay(relay, revents); });
    }
}

void Traffic::handle(const std::vector<pollfd>& fds, std::size_t from) {
    // A handler may run for a connection that an earlier one in this round marked done. Its
    // descriptors are still open and its reference still holds, since the removal comes in tick().
    for (std::size_t i = from; i < fds.size() && i - from < handlers_.size(); ++i)
        if (fds[i].revents) handlers_[i - from](fds[i].revents);
    tick();
}

void Traffic::tick() {
    const auto now = Clock::now();
    if (nextBind_ && *nextBind_ <= now) bind();
    for (auto& connection : connections_)
        if (connection.deadline <= now) connection.done = true;
    // The handlers have finished by now, so erasing is possible; it also closes the client and
    // upstream descriptors.
    connections_.remove_if([](const Connection& connection) { return connection.done; });
    if (tun_ >= 0) {
        std::vector<Packet> out;
        stack_.tick(now, out);
        writeTun(out);
        // Runs after the stack's own timers, so that flows they have closed lose their relay in
        // this round too.
        tunEvents();
        // With no events this neither sends nor reads, it just passes on the end of a client's
        // stream. That end arrives over the device, so no event on the Unix socket would announce
        // it.
        for (auto& [flow, relay] : relays_) pumpRelay(relay, 0);
    }
}

// The earliest of the next bind attempt, the connections' limits and the stack's timers: a retry
// in 100 ms beats a limit in 5 s. Empty means the poll may wait without limit.
std::optional<Traffic::Clock::time_point> Traffic::deadline() const {
    std::optional<Clock::time_point> next = nextBind_;
    const auto consider = [&](std::optional<Clock::time_point> at) {
        if (at && (!next || *at < *next)) next = at;
    };
    for (const auto& connection : connections_) consider(connection.deadline);
    consider(stack_.nextDeadline());
    return next;
}

void Traffic::accept() {
    // At most 16 clients a round, so that a flood of them leaves time for the others; the rest
    // wait in the listen queue.
    for (int i = 0; i < 16; ++i) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        FileDescriptor client(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC));
        // Usually the queue is empty. After another error the listener is simply polled again.
        if (!client) return;
        // Connections marked done no longer count, although they stay in the list until tick().
        // New ones are appended, so the first match below is the oldest.
        if (std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return !c.done; }) >=
            static_cast<std::ptrdiff_t>(settings_.connections)) {
            // Full: the client that has taken longest over its request goes,
            // so that silent clients cannot keep everyone else out.
            const auto oldest = std::find_if(connections_.begin(), connections_.end(), [](const Connection& c) {
                return !c.done && c.phase == Connection::head;
            });
            // Everyone is already being served, so the new client gives way: client closes its
            // socket as it goes out of scope.
            if (oldest == connections_.end()) {
                log_.warning("proxy " + peerText(address) + " turned away: " + std::to_string(settings_.connections) +
                             " connections at once");
                continue;
            }
            // Marked and not erased, as a handler later in this round may still refer to it.
            oldest->done = true;
        }
        auto& connection = connections_.emplace_back();
        connection.client = std::move(client);
        connection.peer = peerText(address);
        // Covers the whole request. Bytes that arrive do not extend it, so sending one at a time
        // wins no extra time.
        connection.deadline = Clock::now() + settings_.handshake;
    }
}

void Traffic::fromClient(Connection& connection, short events) {
    // A hang-up goes through the read as well, because data may still be waiting in front of it.
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        if (connection.phase == Connection::head) {
            const ssize_t count = receiveInto(connection.client.get(), connection.in, settings_.headLimit);
            // A client that ends its stream before its request is complete is dropped without an
            // answer.
            if (count == 0 || count == -2)
                connection.done = true;
            else
                decide(connection);
        } else if (connection.phase == Connection::relaying) {
            const ssize_t count = receiveInto(connection.client.get(), connection.toUpstream, relayBuffer);
            if (count == 0) connection.clientEof = true;
            if (count == -2) connection.done = true;
            if (count > 0) connection.deadline = Clock::now() + settings_.idle;
        } else if (events & (POLLHUP | POLLERR)) {
            connection.done = true;
        }
    }
    if ((events & POLLOUT) && !connection.done) {
        if (!sendFrom(connection.client.get(), connection.toClient)) connection.done = true;
        if (connection.phase == Connection::relaying) connection.deadline = Clock::now() + settings_.idle;
    }
    settle(connection);
}

void Traffic::fromUpstream(Connection& connection, short events) {
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t count = receiveInto(connection.upstream.get(), connection.toClient, relayBuffer);
        // Not done yet: bytes for the client may still be queued, and settle() ends the connection
        // once they are out.
        if (count == 0 || count == -2) connection.upstreamEof = true;
        if (count > 0) connection.deadline = Clock::now() + settings_.idle;
    }
    if ((events & POLLOUT) && !sendFrom(connection.upstream.get(), connection.toUpstream))
        connection.upstreamEof = true;
    // Whatever is left is sent right away, so a short answer needs no second round.
    if (!connection.toClient.empty() && !sendFrom(connection.client.get(), connection.toClient)) connection.done = true;
    settle(connection);
}

// Called after each event, since any of them may have emptied a queue or ended a stream.
void Traffic::settle(Connection& connection) {
    if (connection.phase == Connection::closing && connection.toClient.empty()) connection.done = true;
    if (connection.phase != Connection::relaying) return;
    // Passes on the client's end only after its last byte. Shutting down just the sending side
    // tells the server that the request is over and leaves the way back open for its answer.
    if (connection.clientEof && connection.toUpstream.empty() && !connection.upstreamShut) {
        ::shutdown(connection.upstream.get(), SHUT_WR);
        connection.upstreamShut = true;
    }
    if (connection.upstreamEof && connection.toClient.empty()) connection.done = true;
}

void Traffic::answer(Connection& connection, const std::string& bytes) {
    // Appended, so that a SOCKS5 method reply still in the queue goes out first. What the send
    // below does not get rid of follows on POLLOUT, within the time set here.
    connection.toClient += bytes;
    connection.phase = Connection::closing;
    connection.deadline = Clock::now() + settings_.handshake;
    sendFrom(connection.client.get(), connection.toClient);
}

// Runs after each read and parses in from its start again, so a request may arrive in any pieces.
// An incomplete one changes nothing and waits for the next read or the deadline.
void Traffic::decide(Connection& connection) {
    std::string& in = connection.in;
    if (in.empty()) return;
    // `way` names it in the log, `name` for the test server.
    const auto through = [&](const char* way, const char* name, const Destination& destination, std::size_t used,
                             const std::string& opening, std::string firstBytes) -> bool {
        const Reach verdict = reach(destination);
        const std::string line = std::string(way) + " " + connection.peer + " to " + destination.text();
        if (verdict != Reach::served) {
            log_.warning(line + " refused: " +
                         (verdict == Reach::refused ? "the test server has only port 80"
                                                    : "the simulated Mac reaches only its test server"));
            return false;
        }
        std::string head;
        if (!openUpstream(connection.upstream, name, destination.text(), connection.peer, head)) {
            log_.warning(line + ": the test server does not answer");
            return false;
        }
        log_.info(line + " through " + settings_.server);
        connection.toClient += opening;
        // The order is what the server relies on: its first line, then the rewritten head if there
        // is one, then whatever the client sent beyond its request. For a CONNECT with a GET right
        // behind it, used covers the CONNECT head and the GET goes along here.
        connection.toUpstream = head + firstBytes + in.substr(used);
        in.clear();
        connection.phase = Connection::relaying;
        connection.deadline = Clock::now() + settings_.idle;
        return true;
    };

    // The SOCKS5 request starts with the version byte just like the greeting, so this holds for
    // both steps.
    if (in[0] == 5) {
        if (!connection.greeted) {
            const auto greeting = parseSocksGreeting(in);
            if (greeting.result == SocksGreeting::needMore) return;
            if (greeting.result == SocksGreeting::invalid) {
                connection.done = true;
                return;
            }
            if (greeting.result == SocksGreeting::noAcceptableMethod) return answer(connection, "\x05\xff");
            // The length is given because the second byte is zero and would end a C string.
            connection.toClient += std::string("\x05\x00", 2);
            connection.greeted = true;
            // Leaves a request that came together with the greeting, which is then parsed right
            // away.
            in.erase(0, greeting.length);
            sendFrom(connection.client.get(), connection.toClient);
            if (in.empty()) return;
        }
        const auto request = parseSocksRequest(in);
        switch (request.result) {
            case SocksRequest::needMore:
                return;
            case SocksRequest::invalid:
                connection.done = true;
                return;
            case SocksRequest::commandNotSupported:
                return answer(connection, socksReply(socks::commandNotSupported));
            case SocksRequest::addressTypeNotSupported:
                return answer(connection, socksReply(socks::addressTypeNotSupported));
            case SocksRequest::connect:
                if (!through("socks5", "SOCKS5", request.destination, request.length, socksReply(socks::succeeded),
                             "")) {
                    // Asked again to choose the reply code: 4 for an unreachable host, 5 for a
                    // closed port, and 1 when the destination is the test server but it does not
                    // answer.
                    const Reach verdict = reach(request.destination);
                    answer(connection, socksReply(verdict == Reach::unreachable ? socks::hostUnreachable
                                                  : verdict == Reach::refused   ? socks::connectionRefused
                                                                                : socks::generalFailure));
                }
                return;
        }
        return;
    }
    // Once a SOCKS5 greeting was accepted, later bytes are not tried as HTTP.
    if (!connection.greeted && in[0] != 5) {
        const auto request = parseHttpHead(in, settings_.headLimit);
        switch (request.kind) {
            case HttpRequest::needMore:
                return;
            case HttpRequest::tooLarge:
                return answer(connection, httpAnswer(431, "Request Header Fields Too Large",
                                                     "The request head is longer than " +
                                                         std::to_string(settings_.headLimit) + " bytes.\n"));
            case HttpRequest::bad:
            case HttpRequest::notAbsolute:
                return answer(connection, httpAnswer(400, "Bad Request", howToAsk));
            case HttpRequest::connect:
            case HttpRequest::forward: {
                // A tunnel gets a 200 line from the core and passes its bytes on untouched. A
                // forwarded request gets no line of the core's own, so the server's answer is the
                // first thing the client sees.
                const bool tunnel = request.kind == HttpRequest::connect;
                if (through(tunnel ? "http connect" : "http proxy", tunnel ? "HTTP CONNECT" : "HTTP proxy",
                            request.destination, request.length,
                            tunnel ? "HTTP/1.1 200 Connection established\r\n\r\n" : "",
                            tunnel ? "" : request.forwarded))
                    return;
                const Reach verdict = reach(request.destination);
                answer(connection, httpAnswer(502, "Bad Gateway",
                                              verdict == Reach::served
                                                  ? "The test server does not answer.\n"
                                                  : request.destination.text() + " is out of reach. " + beyond));
                return;
            }
        }
    }
}

bool Traffic::openUpstream(FileDescriptor& upstream, const std::string& way, const std::string& destination,
                           const std::string& client, std::string& firstBytes) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Room for the terminating zero has to remain; address is zeroed, so copying just the path
    // leaves it terminated.
    if (settings_.testServer.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, settings_.testServer.data(), settings_.testServer.size());
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // On a Unix socket a non-blocking connect succeeds or fails at once, with none of TCP's
    // waiting state, so any error means no server.
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    upstream = std::move(fd);
    // Handed back and not sent: the caller must queue it before the first byte of the client.
    firstBytes = testnet::firstLine(way, settings_.server, destination, client);
    return true;
}

void Traffic::readTun() {
    std::vector<Packet> out;
    // The device gives one packet per read and cuts off what does not fit; an IP packet has at
    // most 65535 bytes.
    std::vector<std::uint8_t> buffer(65536);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < packetsPerRound; ++i) {
        const ssize_t count = ::read(tun_, buffer.data(), buffer.size());
        if (count <= 0) break;
        stack_.receive({buffer.data(), static_cast<std::size_t>(count)}, now, out);
    }
    writeTun(out);
}

void Traffic::writeTun(std::vector<Packet>& packets) {
    // A packet the kernel will not take now is lost, as on a wire; TCP sends it again.
    for (const auto& packet : packets)
        if (tun_ >= 0 && ::write(tun_, packet.data(), packet.size()) < 0) continue;
    // Leaves the vector empty, so that the caller can gather the next packets in it without
    // sending these twice.
    packets.clear();
}

void Traffic::tunEvents() {
    std::vector<Packet> out;
    // Takes the events out of the stack, so each is handled once; events caused by the abort below
    // form a new batch, read at the end.
    for (const auto& event : stack_.takeEvents()) {
        const std::string line = "tun " + tunName_ + ": " + event.protocol + " " + endpointText(event.client) + " to " +
                                 endpointText(event.destination);
        switch (event.kind) {
            case TunStack::Event::opened: {
                Relay relay;
                relay.flow = event.flow;
                if (!openUpstream(relay.upstream, "TUN " + tunName_, endpointText(event.destination),
                                  endpointText(event.client), relay.head)) {
                    log_.warning(line + ": the test server does not answer");
                    // Ends the client's connection as well, where it would otherwise stay open
                    // with nothing behind it.
                    stack_.abort(event.flow, out);
                    break;
                }
                log_.info(line + " through " + settings_.server);
                relays_.emplace(event.flow, std::move(relay));
                break;
            }
            case TunStack::Event::closed:
                // Destroying the relay closes its Unix socket.
                relays_.erase(event.flow);
                break;
            case TunStack::Event::refused:
                log_.info(line + " refused: " + event.reason);
                break;
        }
    }
    writeTun(out);
    // Closed flows of an abort above.
    for (const auto& event : stack_.takeEvents())
        if (event.kind == TunStack::Event::closed) relays_.erase(event.flow);
}

void Traffic::pumpRelay(Relay& relay, short events) {
    std::vector<Packet> out;
    const auto now = Clock::now();
    bool gone = false;
    if (events & POLLOUT) {
        gone = !sendFrom(relay.upstream.get(), relay.head);
        // The client's bytes follow only when the first line is out completely, since the server
        // reads that line first.
        if (!gone && relay.head.empty()) {
            // A copy that sendFrom() can shorten; the difference tells the stack how much was
            // taken. With 6000 bytes pending and 2000 left over, 4000 are consumed, and the stack
            // may have packets to send for that.
            std::string pending = stack_.pending(relay.flow);
            const std::size_t before = pending.size();
            gone = !sendFrom(relay.upstream.get(), pending);
            if (before > pending.size()) stack_.consumed(relay.flow, before - pending.size(), out);
        }
    }
    if (!gone && (events & (POLLIN | POLLHUP | POLLERR)) && !relay.eof) {
        const std::size_t room = std::min(stack_.room(relay.flow), relayBuffer);
        // Without room the bytes stay in the socket until the client has taken more.
        if (room > 0) {
            std::string bytes;
            const ssize_t count = receiveInto(relay.upstream.get(), bytes, room);
            if (count > 0)
                stack_.fromUpstream(relay.flow, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                    now, out);
            if (count == 0 || count == -2) {
                relay.eof = true;
                stack_.upstreamFinished(relay.flow, now, out);
            }
        }
    }
    // A failed send counts as the server's end. eof makes sure that the stack hears of it once.
    if (gone && !relay.eof) {
        relay.eof = true;
        stack_.upstreamFinished(relay.flow, now, out);
    }
    // The end is passed on only when the first line and every pending byte have gone, as nothing
    // can be sent after the shutdown.
    if (!relay.shut && relay.head.empty() && stack_.clientFinished(relay.flow) && stack_.pending(relay.flow).empty()) {
        ::shutdown(relay.upstream.get(), SHUT_WR);
        relay.shut = true;
    }
    writeTun(out);
}

}  // namespace velmorandi::sim
