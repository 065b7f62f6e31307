#pragma once

// The stand-in core's traffic: the mixed port (SOCKS5 and HTTP proxy) and
// the TUN device's test network, both carried to the simulated Mac's test
// server. One poll loop drives it, with the core's own deadlines and
// signals (main.cpp); nothing here blocks, and every wait has a limit.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "sim/ruvo/core_log.hpp"
#include "sim/ruvo/proxy_request.hpp"
#include "sim/ruvo/tun_stack.hpp"

namespace velmorandi::sim {

struct TrafficSettings {
    std::string server;                         // the selected server, as the core names it
    std::string testServer;                     // the test server's socket
    std::string bindAddress;                    // the mixed port's address, IPv4
    int mixedPort = 0;                          // 0: no proxy
    std::size_t connections = 64;               // proxy connections at once
    std::size_t headLimit = 8192;               // a request head's bytes
    std::chrono::milliseconds handshake{5000};  // to finish a request head
    std::chrono::milliseconds idle{30000};      // a relay with nothing moving
    std::chrono::milliseconds bindRetry{2000};  // while a stopping core holds the port
};

class Traffic {
public:
    using Clock = std::chrono::steady_clock;

    Traffic(TrafficSettings settings, std::ostream& log);
    ~Traffic();

    // The descriptors to wait for, appended to `fds`; after poll, handle()
    // with the same vector and the index prepare() began at.
    void prepare(std::vector<pollfd>& fds);
    void handle(const std::vector<pollfd>& fds, std::size_t from);
    std::optional<Clock::time_point> deadline() const;
    // Timeouts, retransmissions and a bind retry that are due.
    void tick();

    // The utun device whose packets to answer (not owned).
    void attachTun(int descriptor, std::string name);

    // In a forked child that is no core: lets go of every descriptor.
    void release();

private:
    struct Connection;
    struct Relay;

    void bind();
    void accept();
    void readClient(Connection& connection);
    void decide(Connection& connection);
    void answer(Connection& connection, const std::string& bytes);
    bool openUpstream(FileDescriptor& upstream, const std::string& way, const std::string& destination,
                      const std::string& client, std::string& firstBytes);
    void fromClient(Connection& connection, short events);
    void fromUpstream(Connection& connection, short events);
    void settle(Connection& connection);
    void readTun();
    void writeTun(std::vector<Packet>& packets);
    void tunEvents();
    void pumpRelay(Relay& relay, short events);

    TrafficSettings settings_;
    CoreLog log_;
    FileDescriptor listener_;
    std::optional<Clock::time_point> bindUntil_, nextBind_;
    std::list<Connection> connections_;
    TunStack stack_;
    int tun_ = -1;
    std::string tunName_;
    std::map<std::uint32_t, Relay> relays_;
    std::vector<std::function<void(short)>> handlers_;
};

// The server a client's traffic goes through: the first of the first
// "proxy-groups" entry, else the first of "proxies"; "DIRECT" without either.
template <typename Json>
std::string selectedServer(const Json& config) {
    const auto name = [](const Json& entry) -> std::optional<std::string> {
        if (entry.is_string()) return entry.template get<std::string>();
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
            return entry["name"].template get<std::string>();
        return std::nullopt;
    };
    const auto groups = config.find("proxy-groups");
    if (groups != config.end() && groups->is_array() && !groups->empty() && (*groups)[0].is_object()) {
        const auto members = (*groups)[0].find("proxies");
        if (members != (*groups)[0].end() && members->is_array() && !members->empty())
            if (const auto found = name((*members)[0])) return *found;
    }
    const auto proxies = config.find("proxies");
    if (proxies != config.end() && proxies->is_array() && !proxies->empty())
        if (const auto found = name((*proxies)[0])) return *found;
    return "DIRECT";
}

}  // namespace velmorandi::sim
