#pragma once

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmorandi::sim {

// The kernel routing table of the current network namespace, spoken to over
// rtnetlink. Failures throw std::system_error carrying the kernel's errno.

using Address = std::array<unsigned char, 16>;

struct Prefix {
    int family = AF_INET;
    Address address{};
    int length = 0;

    int maxLength() const { return family == AF_INET6 ? 128 : 32; }
    bool operator==(const Prefix&) const = default;
};

// "0.0.0.0/1", "::/1", "default", or a bare address (a host prefix). An IPv4
// network may leave out trailing zero octets ("10/8", "1.128/9"). Host bits
// are cleared. Nothing when the text is no prefix of `family`.
std::optional<Prefix> parsePrefix(std::string_view text, int family);

std::string addressText(int family, const Address& address);

// The address of `length` leading one bits (IPv4 or IPv6 netmask).
Address maskOf(int family, int length);

enum class RouteKind { unicast, blackhole, reject, other };

struct Route {
    Prefix destination;
    RouteKind kind = RouteKind::unicast;
    std::optional<Address> gateway;
    int interfaceIndex = 0;
    unsigned char protocol = RTPROT_STATIC;
    std::optional<std::uint32_t> priority;
    bool linkDown = false;
};

// The routes of the main table of one family, as the kernel lists them.
std::vector<Route> mainTableRoutes(int family);

// Adds `route` to the main table; EEXIST when it is there already.
void addRoute(const Route& route);

// Deletes the main-table route matching `route` (destination, kind,
// priority, and for unicast routes interface and gateway when set).
void deleteRoute(const Route& route);

// The interface's name, or "" when there is no interface with that index.
std::string interfaceName(int index);
int interfaceMTU(std::string_view name);
void setInterfaceUp(std::string_view name);

}  // namespace velmorandi::sim
