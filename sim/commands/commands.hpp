#pragma once

#include <string>
#include <vector>

#include "sim/netlink/routing_table.hpp"

namespace velmorandi::sim {

// The stand-in system commands. Each takes its arguments without the program
// name, prints on standard output and standard error, and returns the exit
// status.
using Arguments = std::vector<std::string>;

int route(const Arguments& arguments);
int netstat(const Arguments& arguments);
int networksetup(const Arguments& arguments);
int dscacheutil(const Arguments& arguments);
int killall(const Arguments& arguments);
int codesign(const Arguments& arguments);
int stat(const Arguments& arguments);
int scutil(const Arguments& arguments);
int scselect(const Arguments& arguments);
// sim-network: the system's own network changes (see sim_network.cpp).
int simNetwork(const Arguments& arguments);

// A kernel route as macOS describes it.
struct RouteView {
    std::string gateway;    // empty when the route has none
    std::string interface;  // lo0 for blackholes and the loopback interface
    int mtu = 0;
    bool up = true;
    bool hasGateway = false;
    bool host = false;
    bool cloning = false;  // the kernel's own route to a link
    bool isStatic = false;
    bool blackhole = false;
    bool reject = false;
};

RouteView viewOf(const Route& route);

// The flags as netstat prints them ("UGScB") and as route get does
// ("UP,GATEWAY,DONE,...").
std::string shortFlags(const RouteView& view);
std::string longFlags(const RouteView& view);

// netstat's destination column. IPv4 networks are abbreviated by the classful
// rule: trailing zero octets are left out (at least as many octets as the
// address class has network octets are kept), and the length is shown only
// when it differs from the class's natural one.
std::string netstatDestination(const Prefix& prefix, const std::string& interface = {});

}  // namespace velmorandi::sim
