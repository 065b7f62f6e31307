#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/testing/testing.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row gives the arguments for a blackhole and the words in which route reports it.
struct Blackhole {
    const char* prefix;
    const char* family;
    const char* gateway;
    const char* added;  // what route prints for the add
    const char* routeTo;
    const char* destination;
    const char* mask;
};

const Blackhole blackholes[] = {
    {"0.0.0.0/1", "-inet", "127.0.0.1", "add net 0.0.0.0: gateway 127.0.0.1", "default", "default", "128.0.0.0"},
    {"128.0.0.0/1", "-inet", "127.0.0.1", "add net 128.0.0.0: gateway 127.0.0.1", "128.0.0.0", "128.0.0.0",
     "128.0.0.0"},
    {"::/1", "-inet6", "::1", "add net ::/1: gateway ::1", "::", "::", "8000::"},
    {"8000::/1", "-inet6", "::1", "add net 8000::/1: gateway ::1", "8000::", "8000::", "8000::"},
};

// The caller pads mtu to five characters, as in "16384" and " 1500", so that the last column stays
// in line.
std::string report(const std::string& routeTo, const std::string& destination, const std::string& mask,
                   const std::string& gateway, const std::string& interface, const std::string& flags,
                   const std::string& mtu) {
    return "   route to: " + routeTo + "\ndestination: " + destination + "\n       mask: " + mask +
           "\n    gateway: " + gateway + "\n  interface: " + interface + "\n      flags: <" + flags +
           ">\n recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
           "       0         0         0         0         0         0     " +
           mtu + "         0\n";
}

Output route(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> command{"route"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return simCommand(command, environment);
}

Output change(const char* verb, const Blackhole& hole) {
    return route({"-n", verb, hole.family, "-net", hole.prefix, hole.gateway, "-blackhole"});
}

Output get(const Blackhole& hole) {
    return route({"-n", "get", hole.family, "-net", hole.prefix});
}

class RouteTest : public PrivateNetwork {};

TEST_F(RouteTest, AddsReportsAndDeletesTheFourBlackholes) {
    for (const auto& hole : blackholes) {
        SCOPED_TRACE(hole.prefix);
        const Output added = change("add", hole);
        EXPECT_EQ(added.status, 0);
        EXPECT_EQ(added.out, std::string(hole.added) + "\n");
        EXPECT_EQ(added.err, "");

        const Output found = get(hole);
        EXPECT_EQ(found.status, 0);
        EXPECT_EQ(found.out, report(hole.routeTo, hole.destination, hole.mask, hole.gateway, "lo0",
                                    "UP,GATEWAY,DONE,STATIC,BLACKHOLE,PRCLONING,GLOBAL", "16384"));

        const Output deleted = change("delete", hole);
        EXPECT_EQ(deleted.status, 0);
        std::string deleteLine = hole.added;
        // Swapping the first three letters turns "add net ::/1: gateway ::1" into the line
        // expected for the delete.
        deleteLine.replace(0, 3, "delete");
        EXPECT_EQ(deleted.out, deleteLine + "\n");
        EXPECT_EQ(deleted.err, "");

        // Without a route of its own the prefix reports the default route.
        const bool ipv6 = std::string(hole.family) == "-inet6";
        // The first line still names the prefix asked for, while destination and mask say default
        // and the BLACKHOLE flag is gone. That is how a reader tells a fallback from a route of
        // its own.
        EXPECT_EQ(get(hole).out, report(hole.routeTo, "default", "default", ipv6 ? "fd00::1" : "192.168.1.1", "en0",
                                        "UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL", " 1500"));
    }
}

TEST_F(RouteTest, RefusedChangesAreReportedButExitZero) {
    const Blackhole& hole = blackholes[0];
    ASSERT_EQ(change("add", hole).status, 0);
    // A refused change exits 0 just like a successful one, so only the text tells them apart: the
    // reason ends the normal line and is repeated on standard error.
    const Output again = change("add", hole);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "add net 0.0.0.0: gateway 127.0.0.1: File exists\n");
    EXPECT_EQ(again.err, "route: writing to routing socket: File exists\n");

    const Output missing = change("delete", blackholes[3]);
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "delete net 8000::/1: gateway ::1: not in table\n");
    EXPECT_EQ(missing.err, "route: writing to routing socket: not in table\n");
}

TEST_F(RouteTest, DeleteOfABlackholeLeavesAnOrdinaryRouteAlone) {
    // The same prefix as the second blackhole, but an ordinary route. A delete that asks for a
    // blackhole must not match it by prefix alone.
    ASSERT_EQ(ip({"route", "add", "128.0.0.0/1", "via", "192.168.1.1"}).status, 0);
    const Output refused = change("delete", blackholes[1]);
    EXPECT_EQ(refused.out, "delete net 128.0.0.0: gateway 127.0.0.1: not in table\n");
    EXPECT_THAT(ip({"route", "show", "128.0.0.0/1"}).out, HasSubstr("via 192.168.1.1"));
}

TEST_F(RouteTest, LookUpWithoutAnyRouteIsNotInTable) {
    // This empties the IPv4 main table, the default route included, so the IPv4 look-up below has
    // nothing to fall back on.
    ASSERT_EQ(ip({"route", "flush", "table", "main"}).status, 0);
    const Output found = get(blackholes[1]);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, "");
    EXPECT_EQ(found.err, "route: writing to routing socket: not in table\n");
}

TEST_F(RouteTest, OnlyRootAltersTheTable) {
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups",   SIM_COMMANDS,    "route"};
    // The first check finds out whether setpriv is installed, the trial run of /bin/true whether
    // this environment lets it change the user.
    if (::access(asNobody[0].c_str(), X_OK) != 0 ||
        run({asNobody[0], asNobody[1], asNobody[2], asNobody[3], "/bin/true"}).status != 0)
        GTEST_SKIP() << "cannot run a command as another user here";
    auto add = asNobody;
    add.insert(add.end(), {"-n", "add", "-inet", "-net", "0.0.0.0/1", "127.0.0.1", "-blackhole"});
    const Output refused = run(add);
    EXPECT_EQ(refused.status, 77);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "route: must be root to alter routing table\n");

    // A look-up needs no root. It finds the default gateway, which also shows that the refused add
    // left no route behind.
    auto look = asNobody;
    look.insert(look.end(), {"-n", "get", "-inet", "-net", "0.0.0.0/1"});
    EXPECT_THAT(run(look).out, HasSubstr("gateway: 192.168.1.1"));
}

// Connecting a UDP socket sends no packet; the kernel only looks up a route and fails when there
// is none or it is a blackhole. No host has to answer at the address.
bool udpConnects(int family, const char* address) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Large enough and aligned for either family; size records how much of it the chosen one uses,
    // since connect checks the length.
    sockaddr_storage target{};
    socklen_t size = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(53);
        ::inet_pton(AF_INET, address, &v4->sin_addr);
        size = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(53);
        ::inet_pton(AF_INET6, address, &v6->sin6_addr);
        size = sizeof *v6;
    }
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), size) == 0;
    ::close(fd);
    return connected;
}

TEST_F(RouteTest, BlackholesReallyDropTraffic) {
    // One destination in each half of each family: 100 is below 128 and 203 above it, 2001:: is
    // below 8000:: and fc00:: above it. Each blackhole therefore has a destination that only it
    // can stop.
    const struct {
        int family;
        const char* address;
        const char* ipFamily;
    } destinations[] = {
        {AF_INET, "100.1.2.3", "-4"},
        {AF_INET, "203.0.113.9", "-4"},
        {AF_INET6, "2001:db8::1", "-6"},
        {AF_INET6, "fc00::1", "-6"},
    };
    // Shows first that all four destinations are reachable by route, so the failures further down
    // can only come from the blackholes.
    for (const auto& to : destinations) {
        EXPECT_THAT(ip({to.ipFamily, "route", "get", to.address}).out, HasSubstr("dev en0")) << to.address;
        EXPECT_TRUE(udpConnects(to.family, to.address)) << to.address;
    }
    for (const auto& hole : blackholes) ASSERT_EQ(change("add", hole).out, std::string(hole.added) + "\n");
    for (const auto& to : destinations) {
        const Output lookUp = ip({to.ipFamily, "route", "get", to.address});
        EXPECT_NE(lookUp.status, 0) << to.address << ": " << lookUp.out;
        EXPECT_THAT(lookUp.out, Not(HasSubstr("dev en0"))) << to.address;
        EXPECT_FALSE(udpConnects(to.family, to.address)) << to.address;
    }
}

TEST_F(RouteTest, ActsAsTheCommandItIsStartedAs) {
    const velmorandi::testing::TemporaryDirectory directory;
    const auto link = directory / "route";
    // Started through a link called route, the executable takes the command from that name, so no
    // route argument is passed.
    std::filesystem::create_symlink(SIM_COMMANDS, link);
    const Output added = run({link.string(), "-n", "add", "-inet6", "-net", "::/1", "::1", "-blackhole"});
    EXPECT_EQ(added.out, "add net ::/1: gateway ::1\n");
}

TEST_F(RouteTest, CrashHookKillsTheCallerOrTheCommandAtTheChosenCall) {
    const velmorandi::testing::TemporaryDirectory state;
    // The && starts the second add only if the first exits 0. The semicolon lets echo run even
    // when the second add is killed, so its status is printed as long as the shell lives.
    const std::string script = std::string("\"$0\" route -n add -inet -net 0.0.0.0/1 127.0.0.1 -blackhole && ") +
                               "\"$0\" route -n add -inet -net 128.0.0.0/1 127.0.0.1 -blackhole; echo \"second $?\"";
    // All three hooks strike at the second call. With before, the shell dies and the route is not
    // added; with after, the shell dies but the route is there; with dies, the route is there and
    // only the command is killed, so the shell prints "second 137" and exits 0.
    const struct {
        const char* hook;
        bool secondAdded;
        bool callerKilled;
    } cases[] = {{"route/add:2:before", false, true}, {"route:2:after", true, true}, {"route/add:2:dies", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hook);
        // Calls are counted across processes in the state directory. Without this reset the next
        // case would count on from the last one and its second call would no longer be number two.
        std::filesystem::remove_all(state / "crash-counts");
        // Routes left by the case before would make the adds fail and the checks below pass or
        // fail for the wrong reason. The result is ignored, as there is nothing to delete the
        // first time.
        for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1"}) ip({"route", "delete", "blackhole", prefix});
        const Output shell = run({"/bin/sh", "-c", script, SIM_COMMANDS},
                                 {std::string("SIM_CRASH=") + c.hook, "SIM_STATE_DIR=" + state.path().string()});
        if (c.callerKilled) {
            EXPECT_EQ(shell.status, 128 + SIGKILL);
            EXPECT_THAT(shell.out, Not(HasSubstr("second")));
        } else {
            EXPECT_EQ(shell.status, 0);
            EXPECT_THAT(shell.out, HasSubstr("second " + std::to_string(128 + SIGKILL)));
        }
        // The hook never touches the first call, so its route is there in every case.
        EXPECT_THAT(ip({"route", "show", "0.0.0.0/1"}).out, HasSubstr("blackhole"));
        EXPECT_EQ(ip({"route", "show", "128.0.0.0/1"}).out.find("blackhole") != std::string::npos, c.secondAdded);
    }
}

// A host address finds the route the kernel would take, as on a Mac; a
// network with -net finds only its own prefix (above).
TEST_F(RouteTest, AHostFindsTheMostSpecificRoute) {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not usable here";
    // The flags of a route through a device, without GATEWAY. The -net case below makes the
    // gateway form from it by inserting the word after the first three characters, "UP,".
    const std::string takeover = "UP,DONE,STATIC,PRCLONING,GLOBAL";
    // Takes out the gateway line, which report always writes but a route straight to a device does
    // not have. The line must occur in the text: otherwise find returns npos and replace throws.
    const auto without = [](std::string text, const std::string& line) {
        return text.replace(text.find(line), line.size(), "");
    };
    {
        Background core({RUVO, "-d", "/tmp", "-f", "-"}, R"({"tun":{"enable":true}})");
        // The tunnel's routes appear some time after the process starts, so the look-up is
        // repeated until it goes through utun0.
        ASSERT_TRUE(eventually([] {
            return route({"-n", "get", "-inet6", "c000::1"}).out.find("utun0") != std::string::npos;
        })) << core.output();
        // The destination is the host's address under the mask: 203 under 192 gives 192, 93 under
        // 224 gives 64, and 2001:: under f000:: gives 2000::.
        const struct {
            std::vector<std::string> arguments;
            std::string expected;
        } underTheTunnel[] = {
            {{"-n", "get", "203.0.113.10"},
             without(report("203.0.113.10", "192.0.0.0", "192.0.0.0", "", "utun0", takeover, " 1500"),
                     "    gateway: \n")},
            {{"get", "-inet", "93.184.216.34"},
             without(report("93.184.216.34", "64.0.0.0", "224.0.0.0", "", "utun0", takeover, " 1500"),
                     "    gateway: \n")},
            {{"-n", "get", "-inet6", "2001:db8::10"},
             without(report("2001:db8::10", "2000::", "f000::", "", "utun0", takeover, " 1500"), "    gateway: \n")},
            {{"-n", "get", "2001:db8::10"},
             without(report("2001:db8::10", "2000::", "f000::", "", "utun0", takeover, " 1500"), "    gateway: \n")},
            // The -net form and the default stay as they were: the exact prefix.
            {{"-n", "get", "-inet", "-net", "203.0.113.0/24"},
             report("203.0.113.0", "default", "default", "192.168.1.1", "en0",
                    takeover.substr(0, 3) + "GATEWAY," + takeover.substr(3), " 1500")},
        };
        for (const auto& c : underTheTunnel) {
            SCOPED_TRACE(::testing::PrintToString(c.arguments));
            const Output found = route(c.arguments);
            EXPECT_EQ(found.status, 0);
            EXPECT_EQ(found.out, c.expected);
        }
        // The cases after this block expect en0 again, so the tunnel has to be shut down in order
        // before they start.
        core.signal(SIGTERM);
        ASSERT_EQ(core.wait(), 0);
    }

    ASSERT_EQ(change("add", blackholes[1]).status, 0);
    ASSERT_EQ(ip({"route", "add", "10.0.0.0/8", "via", "192.168.1.1", "metric", "100"}).status, 0);
    ASSERT_EQ(ip({"route", "add", "10.0.0.0/8", "via", "192.168.1.2", "metric", "50"}).status, 0);
    const std::string gateway = "UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL";
    const struct {
        const char* host;
        std::string expected;
    } cases[] = {
        {"203.0.113.10", report("203.0.113.10", "128.0.0.0", "128.0.0.0", "127.0.0.1", "lo0",
                                "UP,GATEWAY,DONE,STATIC,BLACKHOLE,PRCLONING,GLOBAL", "16384")},
        {"10.1.2.3", report("10.1.2.3", "10.0.0.0", "255.0.0.0", "192.168.1.2", "en0", gateway, " 1500")},
        {"100.1.2.3", report("100.1.2.3", "default", "default", "192.168.1.1", "en0", gateway, " 1500")},
        {"192.168.1.77",
         without(report("192.168.1.77", "192.168.1.0", "255.255.255.0", "", "en0", "UP,DONE,CLONING", " 1500"),
                 "    gateway: \n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(route({"-n", "get", c.host}).out, c.expected);
    }
    EXPECT_EQ(route({"-n", "get", "test.example"}).err, "route: bad address: test.example\n");
}

// The daemon's own protection logic, run against the stand-in's output.
TEST_F(RouteTest, TransitionRoutesTakeAndReleaseProtection) {
    const velmorandi::testing::TemporaryDirectory state;
    // Both streams are joined because a refused change exits 0 and is told only by its text. A
    // non-zero status becomes an Error instead.
    const auto runRoute = [](const std::vector<std::string>& arguments) {
        const Output result = route(arguments);
        if (result.status != 0) throw Error("route failed", result.status);
        return result.out + result.err;
    };
    TransitionRoutes protection(state / "switch-routes.json", runRoute);
    protection.begin();
    EXPECT_TRUE(protection.active());
    // The two families are listed by separate calls, so their output is joined before each prefix
    // is looked for.
    for (const auto& hole : blackholes)
        EXPECT_THAT(ip({"route", "show", "table", "main"}).out + ip({"-6", "route", "show", "table", "main"}).out,
                    HasSubstr(std::string("blackhole ") + hole.prefix));

    // A second object on the same state file plays the daemon after a restart: it has to learn
    // from the file that protection is on, then remove the routes and the file.
    TransitionRoutes recovered(state / "switch-routes.json", runRoute);
    recovered.end();
    EXPECT_FALSE(recovered.active());
    EXPECT_FALSE(itemExists(state / "switch-routes.json"));
    EXPECT_THAT(ip({"route", "show", "table", "main"}).out + ip({"-6", "route", "show", "table", "main"}).out,
                Not(HasSubstr("blackhole")));
}

}  // namespace
}  // namespace velmorandi::sim::testing
