// /usr/sbin/netstat -rn: the kernel routing table laid out as macOS prints it.
#include <algorithm>
#include <iostream>

#include "sim/commands/commands.hpp"

namespace velmorandi::sim {
namespace {

// Text that is too long comes back whole, so a long IPv6 destination pushes its row to the right
// and no part of the address is lost.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string rightAligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A real gateway wins over both link forms, so a tunnel route with a gateway still shows the
// gateway.
std::string gatewayColumn(const Route& route, const RouteView& view) {
    if (view.hasGateway) return view.gateway;
    // A point-to-point tunnel names itself; other links by their index.
    if (view.interface.starts_with("utun")) return view.interface;
    return "link#" + std::to_string(route.interfaceIndex);
}

void printTable(int family) {
    auto routes = mainTableRoutes(family);
    std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) {
        if (a.destination.address != b.destination.address) return a.destination.address < b.destination.address;
        return a.destination.length < b.destination.length;
    });
    std::cout << (family == AF_INET6 ? "Internet6:\n" : "Internet:\n")
              << "Destination        Gateway            Flags               Netif Expire\n";
    for (const auto& route : routes) {
        const RouteView view = viewOf(route);
        // The widths follow the heading: 18 and a space, 18 and a space, 19 and a space, then the
        // interface ending under the last letter of Netif.
        std::string row = padded(netstatDestination(route.destination, view.interface), 18) + " " +
                          padded(gatewayColumn(route, view), 18) + " " + padded(shortFlags(view), 19) + " " +
                          rightAligned(view.interface.empty() ? "-" : view.interface, 5);
        std::cout << row << "\n";
    }
}

}  // namespace

// All arguments are checked before anything is printed, so a usage error leaves standard output
// empty.
int netstat(const Arguments& arguments) {
    bool routes = false;
    std::vector<int> families{AF_INET, AF_INET6};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A trailing -f without a family fails this test and the next one, and so ends in the
        // usage message.
        if (word == "-f" && i + 1 < arguments.size()) {
            const std::string& name = arguments[++i];
            if (name != "inet" && name != "inet6") {
                std::cerr << "netstat: " << name << ": unknown address family" << std::endl;
                return 1;
            }
            // Replaces the default of both families; when -f is repeated, the last one counts.
            families = {name == "inet6" ? AF_INET6 : AF_INET};
        } else if (word.size() > 1 && word[0] == '-' && word.find_first_not_of("rn", 1) == std::string::npos) {
            // The letters r and n may be joined or given apart, but only r asks for the table: -n
            // alone gets the usage message.
            routes = routes || word.find('r') != std::string::npos;
        } else {
            std::cerr << "usage: netstat -rn [-f address_family]" << std::endl;
            return 64;
        }
    }
    if (!routes) {
        std::cerr << "usage: netstat -rn [-f address_family]" << std::endl;
        return 64;
    }
    try {
        std::cout << "Routing tables\n";
        for (const int family : families) {
            std::cout << "\n";
            printTable(family);
        }
    } catch (const std::system_error& error) {
        // Tables already printed are flushed first, so that they appear ahead of the error
        // message.
        std::cout.flush();
        std::cerr << "netstat: sysctl: " << error.what() << std::endl;
        return 1;
    }
    std::cout.flush();
    return 0;
}

}  // namespace velmorandi::sim
