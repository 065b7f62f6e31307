#pragma once

// The simulated Mac's test network, which exists only through the stand-in
// core: 203.0.113.0/24, with a test server at 203.0.113.10 port 80 (also
// known to the core as test.example). The far side is sim-test-server, on a
// Unix socket only root can reach; the core tells it on a first line how
// the client came, then relays the client's bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmorandi::sim::testnet {

constexpr std::array<std::uint8_t, 4> network{203, 0, 113, 0};
constexpr int networkLength = 24;
constexpr std::array<std::uint8_t, 4> serverAddress{203, 0, 113, 10};
constexpr std::uint16_t serverPort = 80;
constexpr std::string_view serverName = "test.example";
constexpr std::string_view serverAddressText = "203.0.113.10";
constexpr const char* defaultSocket = "/var/run/sim/test-server.sock";

// The longest first line either side accepts, its line feed included.
constexpr std::size_t firstLineLimit = 512;

inline bool inNetwork(const std::array<std::uint8_t, 4>& address) {
    return address[0] == network[0] && address[1] == network[1] && address[2] == network[2];
}

// Text that may stand in a field of the first line: control bytes (a tab, a
// line feed among them) become '?', and at most 64 bytes are kept.
inline std::string field(std::string_view text) {
    std::string kept;
    for (const char c : text.substr(0, 64)) {
        const auto byte = static_cast<unsigned char>(c);
        kept += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return kept.empty() ? "?" : kept;
}

// How a client came: "SOCKS5", "HTTP CONNECT", "HTTP proxy" or "TUN utunN";
// the core's selected server; the destination it asked for; and where the
// client is. One line of four tab-separated fields.
inline std::string firstLine(std::string_view way, std::string_view server, std::string_view destination,
                             std::string_view client) {
    return field(way) + "\t" + field(server) + "\t" + field(destination) + "\t" + field(client) + "\n";
}

}  // namespace velmorandi::sim::testnet
