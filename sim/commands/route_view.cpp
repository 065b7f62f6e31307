/*
 * Turns a Linux route into the terms macOS prints. viewOf does the translation and gathers it in a
 * RouteView; shortFlags and longFlags then spell the same fields as letters or as words, so a
 * change in viewOf shows in both. netstatDestination formats a destination on its own and does not
 * use the view.
 */
#include <linux/rtnetlink.h>

#include "sim/commands/commands.hpp"

namespace velmorandi::sim {
namespace {

std::string macInterfaceName(int index) {
    const std::string name = interfaceName(index);
    return name == "lo" ? "lo0" : name;
}

// Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so fe80 to
// febf qualify.
bool linkLocal(const Prefix& prefix) {
    return prefix.family == AF_INET6 && prefix.address[0] == 0xfe && (prefix.address[1] & 0xc0) == 0x80;
}

bool allZero(const Address& address) {
    for (const auto byte : address)
        if (byte != 0) return false;
    return true;
}

// The network octets of an IPv4 address's class: 1 for A, 2 for B, else 3.
int classOctets(unsigned char first) {
    if (first < 128) return 1;
    if (first < 192) return 2;
    return 3;
}

}  // namespace

RouteView viewOf(const Route& route) {
    RouteView view;
    const int family = route.destination.family;
    view.up = !route.linkDown;
    view.host = route.destination.length == route.destination.maxLength();
    // Anything the kernel did not install itself counts as static.
    view.isStatic = route.protocol != RTPROT_KERNEL;
    if (route.kind == RouteKind::blackhole) {
        // Linux keeps no gateway for a blackhole; macOS sends it to loopback.
        view.blackhole = view.hasGateway = true;
        view.gateway = family == AF_INET6 ? "::1" : "127.0.0.1";
        view.interface = "lo0";
        view.mtu = 16384;
        return view;
    }
    view.reject = route.kind == RouteKind::reject;
    view.interface = macInterfaceName(route.interfaceIndex);
    // Loopback gets a fixed figure; for others the MTU is asked for under the Linux name, not the
    // translated one.
    view.mtu = view.interface == "lo0" ? 16384 : interfaceMTU(interfaceName(route.interfaceIndex));
    if (route.gateway) {
        view.hasGateway = true;
        view.gateway = addressText(family, *route.gateway);
        // A link-local address means something only on its own link, so the interface is added, as
        // in fe80::1%en0. The length 128 is a filler, since linkLocal looks at the address alone.
        if (linkLocal(Prefix{family, *route.gateway, 128}) && !view.interface.empty())
            view.gateway += "%" + view.interface;
    } else {
        // Marks the kernel's own routes to directly connected networks.
        view.cloning = !view.isStatic;
    }
    return view;
}

// An ordinary static route with a gateway gives "UGScg", a blackhole network "UGScB".
std::string shortFlags(const RouteView& view) {
    std::string flags;
    if (view.up) flags += 'U';
    if (view.hasGateway) flags += 'G';
    if (view.host) flags += 'H';
    if (view.reject) flags += 'R';
    if (view.cloning) flags += 'C';
    if (view.isStatic) flags += "Sc";
    if (view.isStatic && !view.blackhole) flags += 'g';
    if (view.blackhole) flags += 'B';
    return flags;
}

// The order is part of the output, and DONE is always present.
std::string longFlags(const RouteView& view) {
    std::string flags;
    const auto add = [&](const char* flag) { flags += (flags.empty() ? "" : ",") + std::string(flag); };
    if (view.up) add("UP");
    if (view.hasGateway) add("GATEWAY");
    if (view.host) add("HOST");
    if (view.reject) add("REJECT");
    add("DONE");
    if (view.cloning) add("CLONING");
    if (view.isStatic) add("STATIC");
    if (view.blackhole) add("BLACKHOLE");
    if (view.isStatic) add("PRCLONING");
    if (view.isStatic) add("GLOBAL");
    return flags;
}

std::string netstatDestination(const Prefix& prefix, const std::string& interface) {
    if (prefix.length == 0 && allZero(prefix.address)) return "default";
    if (prefix.family == AF_INET6) {
        std::string text = addressText(AF_INET6, prefix.address);
        if (linkLocal(prefix) && !interface.empty()) text += "%" + interface;
        return prefix.length == 128 ? text : text + "/" + std::to_string(prefix.length);
    }
    if (prefix.length == 32) return addressText(AF_INET, prefix.address);

    const auto& octets = prefix.address;
    int shown = 4;
    while (shown > classOctets(octets[0]) && octets[static_cast<std::size_t>(shown - 1)] == 0) --shown;
    std::string text;
    for (int i = 0; i < shown; ++i) text += (i ? "." : "") + std::to_string(octets[static_cast<std::size_t>(i)]);
    // The length is left out when it equals that of the class, 8, 16 or 24 bits, because the
    // reader can infer it.
    if (prefix.length != 8 * classOctets(octets[0])) text += "/" + std::to_string(prefix.length);
    return text;
}

}  // namespace velmorandi::sim
