// /sbin/route: add, delete and look up routes of the kernel table as macOS's
// route command does, including its habit of reporting a refused change on
// its output streams while still exiting 0. `get -net P` reports the route
// with exactly that prefix (else the default route); `get ADDRESS` the route
// the kernel would use for it: the longest prefix that holds it, the lowest
// metric among equal ones.
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "sim/commands/commands.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {
namespace {

// The command line once parsed. For add and delete the operands are the destination and then the
// gateway; for get there is just the destination.
struct Command {
    std::string verb;
    int family = AF_INET;
    bool host = false;
    bool net = false;  // -net given
    bool blackhole = false;
    std::vector<std::string> operands;
};

int routeUsage() {
    std::cerr << "usage: route [-dnqtv] command [[modifiers] args]" << std::endl;
    return EX_USAGE;
}

std::optional<Command> parse(const Arguments& arguments) {
    std::size_t i = 0;
    // Skips option clusters such as -n or -nq before the verb; they are accepted and have no
    // effect. An unknown letter ends in the usage message, and a lone "-" stops the loop and is
    // then refused as a verb.
    for (; i < arguments.size() && arguments[i].size() > 1 && arguments[i][0] == '-'; ++i)
        if (arguments[i].find_first_not_of("dnqtv", 1) != std::string::npos) return std::nullopt;
    if (i == arguments.size()) return std::nullopt;
    Command command;
    command.verb = arguments[i++];
    if (command.verb != "add" && command.verb != "delete" && command.verb != "get") return std::nullopt;
    for (; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "-inet")
            command.family = AF_INET;
        else if (word == "-inet6")
            command.family = AF_INET6;
        else if (word == "-net")
            command.host = false, command.net = true;
        else if (word == "-host")
            command.host = true;
        else if (word == "-blackhole")
            command.blackhole = true;
        else if (word == "-static")
            continue;
        else if (word.size() > 1 && word[0] == '-')
            return std::nullopt;
        else
            command.operands.push_back(word);
    }
    // A gateway is required even with -blackhole. This count is also what lets route and change
    // index operands[0] and operands[1] unchecked.
    const std::size_t wanted = command.verb == "get" ? 1 : 2;
    if (command.operands.size() != wanted) return std::nullopt;
    return command;
}

// Wording for the errors a routing change commonly meets. ESRCH and ENOENT read the same, so a
// route found missing here and one the kernel cannot find give one message.
std::string errorText(int error) {
    switch (error) {
        case EEXIST:
            return "File exists";
        case ESRCH:
        case ENOENT:
            return "not in table";
        case ENETUNREACH:
            return "Network is unreachable";
        case EPERM:
        case EACCES:
            return "Operation not permitted";
        default:
            return std::strerror(error);
    }
}

// "0.0.0.0" for an IPv4 network (its length dropped), "::/1" for IPv6.
std::string destinationText(const Prefix& prefix, bool host) {
    const std::string address = addressText(prefix.family, prefix.address);
    if (prefix.family == AF_INET || host) return address;
    return address + "/" + std::to_string(prefix.length);
}

// The lowest-metric route of the main table with exactly `prefix`.
std::optional<Route> exactRoute(const Prefix& prefix, bool blackholeOnly) {
    std::optional<Route> best;
    for (auto& route : mainTableRoutes(prefix.family)) {
        if (route.destination != prefix || (blackholeOnly && route.kind != RouteKind::blackhole)) continue;
        // A route without a metric counts as metric 0, and the strict comparison keeps the first
        // of equals. Moving out of the loop variable is fine because the list is not used again.
        if (!best || route.priority.value_or(0) < best->priority.value_or(0)) best = std::move(route);
    }
    return best;
}

bool holds(const Prefix& network, const Prefix& host) {
    for (int bit = 0; bit < network.length; ++bit) {
        const auto byte = static_cast<std::size_t>(bit / 8);
        const int mask = 0x80 >> (bit % 8);
        if ((network.address[byte] & mask) != (host.address[byte] & mask)) return false;
    }
    return true;
}

// The route the kernel would take to `host`: the longest prefix holding it,
// and of those the one with the lowest metric.
std::optional<Route> bestRoute(const Prefix& host) {
    std::optional<Route> best;
    for (auto& route : mainTableRoutes(host.family)) {
        if (!holds(route.destination, host)) continue;
        if (!best || route.destination.length > best->destination.length ||
            (route.destination.length == best->destination.length &&
             route.priority.value_or(0) < best->priority.value_or(0)))
            best = std::move(route);
    }
    return best;
}

// Looks at the address alone and not at the length, so the caller decides whether a zero address
// may read as "default".
std::string addressOrDefault(const Prefix& prefix, bool defaultForZero) {
    const bool zero = std::all_of(prefix.address.begin(), prefix.address.end(), [](auto b) { return b == 0; });
    return zero && defaultForZero ? "default" : addressText(prefix.family, prefix.address);
}

// Prints one route in the layout of route get. `asked` is what the user typed and `route` what was
// found; they differ when a lookup fell back to the default route or matched a wider prefix.
void report(const Prefix& asked, const Route& route) {
    const RouteView view = viewOf(route);
    const bool ipv4 = asked.family == AF_INET;
    const Prefix& destination = route.destination;
    const std::string mask = destination.length == 0
                                 ? "default"
                                 : addressText(destination.family, maskOf(destination.family, destination.length));
    std::cout << "   route to: " << addressOrDefault(asked, ipv4) << "\n"
              << "destination: " << addressOrDefault(destination, ipv4 || destination.length == 0) << "\n"
              << "       mask: " << mask << "\n";
    if (view.hasGateway) std::cout << "    gateway: " << view.gateway << "\n";
    std::cout << "  interface: " << view.interface << "\n"
              << "      flags: <" << longFlags(view) << ">\n"
              << " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
    // One value for each column of the heading above, right-aligned to eight characters with two
    // spaces between. The MTU is the one figure filled in.
    const int values[] = {0, 0, 0, 0, 0, 0, view.mtu, 0};
    std::ostringstream line;
    for (std::size_t i = 0; i < std::size(values); ++i) line << (i ? "  " : "") << std::setw(8) << values[i];
    std::cout << line.str() << std::endl;
}

void get(const Prefix& prefix, bool exact) {
    auto route = exact ? exactRoute(prefix, false) : bestRoute(prefix);
    // An exact lookup that finds nothing tries the route of length 0. bestRoute needs no such
    // step, since a default route holds any address and is already among its candidates.
    if (!route && exact) route = exactRoute(Prefix{prefix.family, {}, 0}, false);
    if (!route) {
        std::cerr << "route: writing to routing socket: not in table" << std::endl;
        return;
    }
    report(prefix, *route);
}

void change(const Command& command, const Prefix& prefix, const Address& gateway) {
    // Built before the attempt because success and refusal both print it, the refusal with the
    // reason added. The gateway appears as the user typed it.
    const std::string line = command.verb + (command.host ? " host " : " net ") +
                             destinationText(prefix, command.host) + ": gateway " + command.operands[1];
    try {
        Route route;
        route.destination = prefix;
        // A blackhole is stored without a gateway, so the one given appears in the printed line
        // and nowhere else.
        if (command.blackhole) {
            route.kind = RouteKind::blackhole;
        } else {
            route.gateway = gateway;
        }
        if (command.verb == "add") {
            addRoute(route);
        } else {
            // Deletes the route as the table lists it, not one built from the arguments. With
            // -blackhole an ordinary route of the same prefix does not match and stays in place.
            const auto existing = exactRoute(prefix, command.blackhole);
            // Thrown to reach the handler below, so a missing route is reported just like a change
            // the kernel refused.
            if (!existing) throw std::system_error(ESRCH, std::generic_category());
            deleteRoute(*existing);
        }
        std::cout << line << std::endl;
    } catch (const std::system_error& error) {
        // The error ends here and never reaches route, which is why a refused change still exits
        // 0.
        const std::string text = errorText(error.code().value());
        std::cerr << "route: writing to routing socket: " << text << std::endl;
        std::cout << line << ": " << text << std::endl;
    }
}

}  // namespace

// Checks in order the syntax, the privileges and the addresses, and acts only when they pass. A
// user other than root who asks for a change with a bad address is therefore told about the
// privileges.
int route(const Arguments& arguments) {
    auto command = parse(arguments);
    if (!command) return routeUsage();
    if (command->verb != "get" && ::geteuid() != 0) {
        std::cerr << "route: must be root to alter routing table" << std::endl;
        return EX_NOPERM;
    }
    const std::string& operand = command->operands[0];
    // A bare IPv6 address needs no -inet6.
    if (command->verb == "get" && !command->net && operand.find(':') != std::string::npos) command->family = AF_INET6;
    const auto prefix = parsePrefix(operand, command->family);
    if (!prefix || (command->host && prefix->length != prefix->maxLength())) {
        std::cerr << "route: bad address: " << command->operands[0] << std::endl;
        return EX_NOHOST;
    }
    Address gateway{};
    if (command->verb != "get") {
        const auto parsed = parsePrefix(command->operands[1], command->family);
        // A gateway must be one address too; a shorter prefix is reported as a bad address.
        if (!parsed || parsed->length != parsed->maxLength()) {
            std::cerr << "route: bad address: " << command->operands[1] << std::endl;
            return EX_NOHOST;
        }
        gateway = parsed->address;
    }

    // Made after the checks above, so rejected command lines never reach the hook. crashBefore
    // comes ahead of any change to the table and afterActing once the change is done; a refused
    // change gets that far as well.
    const CrashHook hook("route", command->verb);
    if (hook.crashBefore()) return 1;
    try {
        // A lookup is exact for -net, for the word "default" and for an operand with a slash. A
        // plain address goes to bestRoute instead.
        if (command->verb == "get")
            get(*prefix, command->net || operand == "default" || operand.find('/') != std::string::npos);
        else
            change(*command, *prefix, gateway);
    } catch (const std::system_error& error) {
        std::cerr << "route: " << error.what() << std::endl;
        return 1;
    }
    hook.afterActing();
    return 0;
}

}  // namespace velmorandi::sim
