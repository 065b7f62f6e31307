// Request bytes through the envelope and the dispatcher of a runtime whose
// seams are fakes: a kernel routing table, the DNS tools, netstat reporting a
// complete takeover on utun3, a clock that only the fakes move, a process
// table of this process and its parent. No core ever starts: the bundle's
// "ruvo" is not the pinned core, so "start" runs the whole policy and ends at
// the integrity check.
//
// Input: requests as fuzz::pieces, handled in order, first by a
// runtime over a clean state directory, then by one that recovers from a
// crash during a switch (protection journaled and held, DNS taken over).

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns/dns_fakes.hpp"
#include "common/dns/dns_recovery.hpp"
#include "common/routes/route_fakes.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/process/process_tree.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

constexpr uid_t loginUser = 501;

// What a core prints on a bad start, so "logs" and "startup-error" have lines to cut.
constexpr std::string_view coreOutput =
    "time=\"2024-05-01T10:00:00Z\" level=info msg=\"Start initial configuration in progress\"\n"
    "time=\"2024-05-01T10:00:00Z\" level=error msg=\"Start TUN listening error: 设备忙\"\r\n"
    "FATAL: configuration failed\u2028ünïcode line\n";

const fs::path& bundle() {
    static const fs::path contents = [] {
        const fs::path directory = fuzz::scratch() / "Bundle" / "Contents";
        fs::create_directories(directory / "MacOS");
        fs::create_directories(directory / "Resources" / "resources" / "cores");
        // Any bytes but the pinned core's: "start" can never launch it.
        testing::writeFile(directory / "Resources" / "resources" / "cores" / "ruvo", "not the pinned core\n");
        fs::permissions(directory / "Resources" / "resources" / "cores" / "ruvo", fs::perms::owner_read);
        return directory;
    }();
    return contents;
}

// The process table start-up looks for a killed run's cores in: this
// process and its parent, read once. Neither runs a core, as no process of
// the real table does here, but the scan walks the same way; reading the
// whole table twice a pass took most of each input's time.
std::vector<ProcessInfo> processes() {
    static const std::vector<ProcessInfo> table = [] {
        std::vector<ProcessInfo> found;
        for (const pid_t pid : {::getpid(), ::getppid()})
            if (const auto info = processInfo(pid)) found.push_back(*info);
        return found;
    }();
    return table;
}

std::string takeoverTable(const std::array<std::string_view, 16>& prefixes) {
    std::string table =
        "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n";
    for (const auto prefix : prefixes) table += std::string(prefix) + "  utun3  UScg  utun3\n";
    return table;
}

// The service state directory, empty.
fs::path freshStateDirectory() {
    const fs::path state = fuzz::scratch() / "state";
    fs::remove_all(state);
    fs::create_directories(state);
    return state;
}

// The fakes and the runtime over them, for one pass over the requests.
struct World {
    explicit World(bool crashedDuringSwitch)
        : state(freshStateDirectory()), routes(state / "switch-routes.json"), tools(state / "dns-recovery.json") {
        tools.services = {{"Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {}}};
        if (crashedDuringSwitch) {
            testing::writeFile(routes.journal, R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])");
            for (const auto prefix : TransitionRoutes::protectionPrefixes)
                routes.routes[std::string(prefix)] = testing::blackholeReport(prefix);
            testing::writeFile(tools.journal, encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, {"1.1.1.1", "8.8.8.8"}}));
            tools.services["Wi-Fi"] = {"1.1.1.1", "8.8.8.8"};
        }
        runtime.emplace(seams());
        runtime->log->append(coreOutput);
    }

    Runtime::Seams seams() {
        Runtime::Seams seams;
        seams.stateDirectory = state;
        seams.executablePath = bundle() / "MacOS" / "velmorandi-tun-helper";
        seams.routeCommand = [this](const std::vector<std::string>& arguments) { return routes(arguments); };
        seams.dnsCommand = [this](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); };
        seams.dynamicStoreValue = [](std::string_view key) -> std::optional<Json> {
            if (key != "State:/Network/Global/IPv4") return std::nullopt;
            return Json{{"PrimaryService", "8A5F"}};
        };
        seams.preferencesValue = [](std::string_view key) -> std::optional<Json> {
            if (key != "NetworkServices") return std::nullopt;
            return Json{{"8A5F", {{"UserDefinedName", "Wi-Fi"}}}, {"03C2", {{"UserDefinedName", "Ethernet"}}}};
        };
        seams.netstat = [](const std::vector<std::string>& arguments) {
            const bool inet = arguments.at(2) == "inet";
            return ChildResult{0, takeoverTable(inet ? TransitionRoutes::tunV4 : TransitionRoutes::tunV6), false};
        };
        seams.homeDirectory = [](uid_t uid) -> std::optional<std::string> {
            if (uid != loginUser) return std::nullopt;
            return (fuzz::scratch() / "Users" / "mara").string();
        };
        seams.processTable = processes;
        // The running boot's, read once: the file is the same for every pass.
        seams.bootIdentity = [] {
            static const std::string boot = bootIdentity();
            return boot;
        };
        seams.now = [this] { return clock; };
        seams.sleep = [this](std::chrono::milliseconds duration) { clock += duration; };
        seams.watchdog = false;
        return seams;
    }

    fs::path state;
    testing::FakeRoute routes;
    testing::FakeTools tools;
    Runtime::TimePoint clock = Runtime::TimePoint() + std::chrono::hours(1000);
    std::optional<Runtime> runtime;
};

// Every request gets one reply: a JSON object whose "ok" is a boolean, with
// a text "error" when it is false.
void checkReply(const std::string& reply) {
    fuzz::check(!reply.empty(), "a reply is never empty");
    Json object;
    try {
        object = readJSON(reply);
    } catch (const Error&) {
        fuzz::check(false, "a reply is JSON");
    }
    fuzz::check(object.is_object(), "a reply is an object");
    const auto ok = object.find("ok");
    fuzz::check(ok != object.end() && ok->is_boolean(), "a reply has a boolean \"ok\"");
    if (!ok->get<bool>()) {
        const auto error = object.find("error");
        fuzz::check(error != object.end() && error->is_string(), "a failure reply has a text \"error\"");
    }
}

void pass(const std::vector<std::string>& requests, bool crashedDuringSwitch) {
    World world(crashedDuringSwitch);
    for (const auto& request : requests) {
        checkReply(world.runtime->handle(request, loginUser));
        fuzz::check(!world.runtime->process, "no core is ever launched");
    }
    world.runtime->stop(false);
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const auto requests = fuzz::pieces(data, size);
    pass(requests, false);
    pass(requests, true);
    return 0;
}
