#pragma once

// A kernel routing table behind /sbin/route, for unit tests only.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi::testing {

namespace fs = std::filesystem;
using Arguments = std::vector<std::string>;

inline constexpr const char* routeCommandFailed = "TUN 切换保护路由操作失败，已保留当前网络保护";

inline bool ipv6(std::string_view prefix) {
    return prefix.find(':') != std::string_view::npos;
}

// What `route -n get` prints for a route.
inline std::string report(std::string_view destination, std::string_view gateway, std::string_view interface,
                          std::string_view flags) {
    std::string text = "   route to: " + std::string(destination) + "\ndestination: default\n       mask: 128.0.0.0\n";
    if (!gateway.empty()) text += "    gateway: " + std::string(gateway) + "\n";
    text += "  interface: " + std::string(interface) + "\n      flags: <" + std::string(flags) +
            ">\n recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
            "       0         0         0         0         0         0     16384         0\n";
    return text;
}

// What `route -n get` prints for a route of a TUN core's takeover.
inline std::string takeoverReport(std::string_view prefix, std::string_view device) {
    return report(prefix, "", device, "UP,DONE,STATIC,PRCLONING");
}

inline std::string blackholeReport(std::string_view prefix) {
    return report(prefix, ipv6(prefix) ? "::1" : "127.0.0.1", "lo0",
                  "UP,GATEWAY,DONE,STATIC,BLACKHOLE,PRCLONING,GLOBAL");
}

inline std::string defaultRouteReport(std::string_view prefix) {
    return report(prefix, ipv6(prefix) ? "fe80::1" : "192.168.1.1", "en0", "UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL");
}

// Thrown by the fake to end a run at a chosen command, as a SIGKILL would:
// no handler in the code under test may see it as a command failure.
struct Crash {};

// A kernel routing table behind /sbin/route, answering as macOS does: a
// refused add or delete still exits 0, and a look-up of a prefix without a
// route of its own reports the default route.
class FakeRoute {
public:
    explicit FakeRoute(fs::path journal) : journal(std::move(journal)) {}

    std::string operator()(const Arguments& arguments) {
        calls.push_back(arguments);
        journalAtCall.push_back(itemExists(journal) ? readFile(journal) : "<absent>");
        const int number = static_cast<int>(calls.size());
        const std::string verb = arguments.at(1);
        const std::string prefix = arguments.at(4);
        if (crashBefore == number) throw Crash{};
        if (const auto hook = hooks.find(number); hook != hooks.end()) hook->second();
        if (const auto hook = takeFirst(hooksBefore, verb + " " + prefix)) (*hook)();
        if (failing.contains(number)) throw Error(routeCommandFailed, failing.at(number));
        if (const auto status = takeFirst(failingOnce, verb + " " + prefix)) throw Error(routeCommandFailed, *status);
        if (failingVerbs.contains(verb)) throw Error(routeCommandFailed, 1);

        std::string output;
        if (verb == "get") {
            const auto route = routes.find(prefix);
            output = route != routes.end() ? route->second : defaultRouteReport(prefix);
        } else if (verb == "add") {
            if (routes.contains(prefix) || refuseAdd.contains(prefix)) {
                output = "route: writing to routing socket: File exists\nadd net " + prefix + ": gateway " +
                         arguments.at(5) + ": File exists\n";
            } else {
                routes[prefix] = blackholeReport(prefix);
                output = "add net " + prefix + ": gateway " + arguments.at(5) + "\n";
            }
        } else if (verb == "delete") {
            output = routes.erase(prefix) ? "delete net " + prefix + ": gateway " + arguments.at(5) + "\n"
                                          : "route: writing to routing socket: not in table\n";
        }
        if (crashAfter == number) throw Crash{};
        if (failingAfterActing.contains(number)) throw Error(routeCommandFailed, failingAfterActing.at(number));
        return output;
    }

    // Only the verbs and prefixes of the commands run.
    std::vector<std::string> summary() const {
        std::vector<std::string> lines;
        for (const auto& call : calls) lines.push_back(call.at(1) + " " + call.at(4));
        return lines;
    }

    // What `netstat -rn -f FAMILY` ("inet" or "inet6") prints of the table:
    // a row a route, its gateway, or its device when it has none, and B
    // among the flags of a blackhole.
    std::string netstat(std::string_view family) const {
        std::string table = family == "inet6" ? "Routing tables\n\nInternet6:\n" : "Routing tables\n\nInternet:\n";
        table += "Destination        Gateway            Flags        Netif Expire\n";
        for (const auto& [prefix, output] : routes) {
            if (ipv6(prefix) != (family == "inet6")) continue;
            const std::string device = reported(output, "interface");
            const std::string gateway = reported(output, "gateway");
            const bool blackhole = reported(output, "flags").find("BLACKHOLE") != std::string::npos;
            table += prefix + "  " + (gateway.empty() ? device : gateway) + "  " + (gateway.empty() ? "USc" : "UGSc") +
                     (blackhole ? "B" : "") + "  " + device + "\n";
        }
        return table;
    }

    std::set<std::string> ours() const {
        std::set<std::string> prefixes;
        for (const auto& [prefix, output] : routes)
            if (output == blackholeReport(prefix)) prefixes.insert(prefix);
        return prefixes;
    }

    fs::path journal;
    std::map<std::string, std::string> routes;
    std::set<std::string> refuseAdd;
    std::map<int, int> failing;  // command number (from 1) to exit status
    // As `failing`, but the command acts first, as a route killed after it
    // wrote to the routing socket.
    std::map<int, int> failingAfterActing;
    std::set<std::string> failingVerbs;  // "add", "delete" or "get"
    std::map<int, std::function<void()>> hooks;
    // Commands picked by what they do rather than by their number: the first
    // command from now on whose verb and prefix ("get 128.0.0.0/1") begin
    // with the key fails, once, with the status; or runs the hook, once,
    // before it acts. A bare verb ("add") picks the next command of that verb.
    std::map<std::string, int> failingOnce;
    std::map<std::string, std::function<void()>> hooksBefore;
    int crashBefore = 0;
    int crashAfter = 0;
    std::vector<Arguments> calls;
    std::vector<std::string> journalAtCall;

private:
    // The value of the first key that `command` begins with, taken out of
    // `picks`.
    template <typename Value>
    static std::optional<Value> takeFirst(std::map<std::string, Value>& picks, const std::string& command) {
        for (auto pick = picks.begin(); pick != picks.end(); ++pick) {
            if (!command.starts_with(pick->first)) continue;
            Value value = std::move(pick->second);
            picks.erase(pick);
            return value;
        }
        return std::nullopt;
    }

    // A field of a `route -n get` report ("gateway", "interface"); empty
    // when the report has none.
    static std::string reported(std::string_view output, std::string_view field) {
        const std::string label = std::string(field) + ": ";
        const std::size_t at = output.find(label);
        if (at == std::string_view::npos) return "";
        const std::size_t begin = at + label.size();
        return std::string(output.substr(begin, output.find('\n', begin) - begin));
    }
};

}  // namespace velmorandi::testing
