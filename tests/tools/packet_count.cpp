// Counts the IPv4 and IPv6 packets that pass an interface with one of the
// given destinations, for the end-to-end tests that prove nothing leaks:
//
//   packet_count INTERFACE MILLISECONDS [--until FILE] [--ready FILE] ADDRESS...
//
// Counts for MILLISECONDS, or until FILE exists if that comes first, then
// prints the count. With --ready, the file named is created once the socket
// sees the interface, so that a test starts sending only then. Packets in
// either direction count; the link layer's header is not looked at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often the file that ends the count is looked for.
constexpr std::chrono::milliseconds fileLook{20};
// The longest count anyone may ask for: every run ends.
constexpr long longestCount = 10 * 60 * 1000;

// An address as the bytes of the destination field of its packets.
struct Address {
    int family;
    std::array<unsigned char, 16> bytes{};
};

int usage() {
    std::fprintf(stderr, "usage: packet_count INTERFACE MILLISECONDS [--until FILE] [--ready FILE] ADDRESS...\n");
    return 2;
}

bool parseAddress(const char* text, Address& address) {
    if (inet_pton(AF_INET, text, address.bytes.data()) == 1) {
        address.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text, address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return true;
    }
    return false;
}

// Whether the packet, starting at its network header, goes to one of the
// addresses.
bool counted(const unsigned char* packet, std::size_t size, unsigned short protocol,
             const std::vector<Address>& addresses) {
    int family = 0;
    std::size_t offset = 0, length = 0;
    if (protocol == ETH_P_IP && size >= 20 && (packet[0] >> 4) == 4) {
        family = AF_INET, offset = 16, length = 4;
    } else if (protocol == ETH_P_IPV6 && size >= 40 && (packet[0] >> 4) == 6) {
        family = AF_INET6, offset = 24, length = 16;
    } else {
        return false;
    }
    return std::any_of(addresses.begin(), addresses.end(), [&](const Address& address) {
        return address.family == family && std::memcmp(packet + offset, address.bytes.data(), length) == 0;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const char* interface = argv[1];
    char* end = nullptr;
    const long milliseconds = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || milliseconds < 0 || milliseconds > longestCount) return usage();
    std::string until, ready;
    std::vector<Address> addresses;
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--until" || argument == "--ready") && i + 1 < argc) {
            (argument == "--until" ? until : ready) = argv[++i];
            continue;
        }
        Address address;
        if (!parseAddress(argv[i], address)) return usage();
        addresses.push_back(address);
    }
    if (addresses.empty()) return usage();

    const unsigned index = if_nametoindex(interface);
    if (index == 0) {
        std::perror(interface);
        return 1;
    }
    // Opened for no protocol, so that nothing from another interface is
    // queued before the bind narrows it to this one.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_ll bound{};
    bound.sll_family = AF_PACKET;
    bound.sll_protocol = htons(ETH_P_ALL);
    bound.sll_ifindex = static_cast<int>(index);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        std::perror("packet socket");
        return 1;
    }
    if (!ready.empty()) {
        const int file = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0) {
            std::perror(ready.c_str());
            return 1;
        }
        ::close(file);
    }

    // One buffer for every packet: longer ones are cut to it, and only the
    // headers are read.
    std::array<unsigned char, 2048> buffer;
    long count = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline || (!until.empty() && ::access(until.c_str(), F_OK) == 0)) break;
        const auto wait = std::min<Clock::duration>(deadline - now, fileLook);
        pollfd readable{fd, POLLIN, 0};
        const int polled =
            ::poll(&readable, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
        if (polled <= 0) continue;
        // What is queued now, a batch at most, so that a flood still lets
        // the deadline and the file be looked at.
        for (int batch = 0; batch < 256; ++batch) {
            sockaddr_ll from{};
            socklen_t fromSize = sizeof from;
            const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (size < 0) break;
            if (counted(buffer.data(), static_cast<std::size_t>(size), ntohs(from.sll_protocol), addresses)) ++count;
        }
    }
    std::printf("%ld\n", count);
    return 0;
}
