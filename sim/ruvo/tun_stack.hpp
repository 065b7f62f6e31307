#pragma once

// What the stand-in core answers to the packets that reach its utun device,
// as a pure function of the packets and the clock, so that it can be tested
// without a device. Every packet is hostile: any user can send packets into
// the device through the takeover routes. A packet that is not well formed
// (a length or an offset that does not fit, a bad checksum, a fragment) is
// dropped without a word.
//
// Served: ICMP echo to any address of the test network, and TCP to the test
// server's address and port through a minimal TCP end whose bytes the owner
// relays to the test server. Refused at once, so that nothing hangs: TCP to
// anything else gets a reset, UDP an ICMP port unreachable (host unreachable
// outside the test network), an echo outside it host unreachable. IPv6 is
// not carried: TCP gets a reset, UDP and echo an ICMPv6 unreachable (no
// route). Other protocols and multicast are dropped.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace velmorandi::sim {

using Packet = std::vector<std::uint8_t>;
using IPv4 = std::array<std::uint8_t, 4>;

struct Endpoint {
    IPv4 address{};
    std::uint16_t port = 0;
    bool operator<(const Endpoint& other) const {
        return address != other.address ? address < other.address : port < other.port;
    }
    bool operator==(const Endpoint&) const = default;
};

std::string endpointText(const Endpoint& endpoint);

// The ones' complement sum of RFC 1071 over `bytes`, folded, not inverted,
// starting from `sum`.
std::uint32_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
std::uint16_t checksumFinish(std::uint32_t sum);

class TunStack {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t flows = 64;
        std::size_t receiveWindow = 16384;  // client bytes held for the test server
        std::size_t sendBuffer = 65536;     // the test server's bytes held for the client
        std::chrono::milliseconds handshake{5000};
        std::chrono::milliseconds idle{30000};
        std::chrono::milliseconds retransmit{300};
        int retries = 8;
    };

    struct Event {
        enum Kind { opened, closed, refused } kind;
        std::uint32_t flow = 0;  // for opened and closed
        Endpoint client;
        Endpoint destination;
        const char* protocol = "tcp";                                            // "tcp" or "udp"
        const char* reason = "the simulated Mac reaches only its test network";  // for refused
    };

    TunStack();
    explicit TunStack(Limits limits, std::uint32_t seed = std::random_device{}());

    // A packet read from the device; what to write back is appended to `out`.
    void receive(std::span<const std::uint8_t> packet, Clock::time_point now, std::vector<Packet>& out);

    // Retransmissions and timeouts that are due.
    void tick(Clock::time_point now, std::vector<Packet>& out);
    std::optional<Clock::time_point> nextDeadline() const;

    // Flows opened and closed, and connections refused, since the last call.
    std::vector<Event> takeEvents();

    // The client's bytes not yet relayed, and whether the client has sent
    // all it will (its FIN) once they are.
    const std::string& pending(std::uint32_t flow) const;
    bool clientFinished(std::uint32_t flow) const;
    // `count` of the pending bytes went to the test server.
    void consumed(std::uint32_t flow, std::size_t count, std::vector<Packet>& out);

    // How many of the test server's bytes the flow can take now.
    std::size_t room(std::uint32_t flow) const;
    void fromUpstream(std::uint32_t flow, std::span<const std::uint8_t> bytes, Clock::time_point now,
                      std::vector<Packet>& out);
    // The test server is done: a FIN follows the last byte.
    void upstreamFinished(std::uint32_t flow, Clock::time_point now, std::vector<Packet>& out);
    // The test server cannot be reached: the client gets a reset.
    void abort(std::uint32_t flow, std::vector<Packet>& out);

    std::size_t flowCount() const { return flows_.size(); }

private:
    enum class State { synReceived, established };
    struct Flow {
        std::uint32_t id = 0;
        Endpoint client, server;
        State state = State::synReceived;
        std::uint32_t rcvNxt = 0;  // the next client byte expected
        std::uint32_t sndUna = 0;  // our oldest byte not acknowledged
        std::string toServer;      // client bytes for the test server
        bool clientFin = false;
        std::string toClient;  // from sndUna (after the SYN) on
        std::size_t sent = 0;  // bytes of toClient sent at least once
        bool upstreamFin = false, finSent = false, finAcked = false;
        std::uint16_t mss = 536;
        std::uint32_t peerWindow = 0;
        std::size_t advertised = 0;
        int retries = 0;
        std::optional<Clock::time_point> retransmitAt;
        Clock::time_point born, lastActivity;
    };
    using Flows = std::map<Endpoint, Flow>;

    void tcp(const IPv4& source, const IPv4& destination, std::span<const std::uint8_t> segment, Clock::time_point now,
             std::vector<Packet>& out);
    void served(Flows::iterator it, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window,
                std::span<const std::uint8_t> payload, Clock::time_point now, std::vector<Packet>& out);
    void flush(Flow& flow, Clock::time_point now, std::vector<Packet>& out);
    void segment(Flow& flow, std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> payload,
                 std::vector<Packet>& out, bool withMss = false);
    void ackNow(Flow& flow, std::vector<Packet>& out);
    void remove(Flows::iterator it);
    Flow* find(std::uint32_t id);
    const Flow* find(std::uint32_t id) const;

    Limits limits_;
    std::mt19937 random_;
    Flows flows_;
    std::map<std::uint32_t, Endpoint> byId_;
    std::uint32_t nextId_ = 1;
    std::vector<Event> events_;
};

}  // namespace velmorandi::sim
