// The daemon's own time in a switch, its commands answered at once: one
// iteration is a "start" of a new TUN core while one runs (switch protection
// laid, the old core stopped, the new one verified, copied and launched),
// then the "finish-switch" that reads the routing tables until the new
// core's takeover is complete and ends protection. route, netstat and the DNS
// tools are fakes that answer at once; the clock and the sleeps are real, and
// the state directory, whose journals are flushed with fsync, lies in a
// temporary directory on disk. The figure is the wall time of the two
// requests together; the counters "start" and "finish" (microseconds) part it,
// "held" is the part while traffic is held (from the first blackhole's add to
// the last one's delete), and "sleeps" tells how many waits a switch had
// (none when all went at once).
//
// `fake` launches the unit tests' fake core. `child` launches a real process
// that ends at once on SIGTERM, so that the daemon's own stop path runs (the
// signal, the wait for the exit, the look at the process table); the takeover
// routes it would lay are put in the fake table at launch and taken out when
// it is signalled or has ended.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/dns/dns_fakes.hpp"
#include "common/routes/route_fakes.hpp"
#include "common/routes/transition_routes.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/testing/testing.hpp"
#include "service/core_fakes.hpp"
#include "service/core_process.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t owner = 501;
const std::string device = "utun3";

// A real child in place of the core, and the takeover routes it stands for.
class ChildCore final : public CoreProcess {
public:
    ChildCore(const ChildLaunch& launch, testing::FakeRoute& routes) : routes_(routes) {
        ChildLaunch child = launch;
        child.executable = "/bin/sleep";
        child.arguments = {"infinity"};
        child_ = launchCoreProcess(child);
        std::vector<std::string_view> prefixes(TransitionRoutes::tunV4.begin(), TransitionRoutes::tunV4.end());
        if (Json::parse(launch.input.value_or("{}")).value("ipv6", true))
            prefixes.insert(prefixes.end(), TransitionRoutes::tunV6.begin(), TransitionRoutes::tunV6.end());
        for (const auto prefix : prefixes) {
            routes_.routes[std::string(prefix)] = testing::takeoverReport(prefix, device);
            takeover_.emplace_back(prefix);
        }
    }

    pid_t processIdentifier() const override { return child_->processIdentifier(); }
    bool running() override { return !ended(!child_->running()); }
    void signal(int number) override {
        child_->signal(number);
        if (number == SIGTERM || number == SIGKILL) ended(true);
    }
    bool waitForExit(std::chrono::milliseconds timeout) override { return ended(child_->waitForExit(timeout)); }
    void kill() override {
        child_->kill();
        ended(true);
    }
    std::optional<int> terminationStatus() const override { return child_->terminationStatus(); }
    bool endedBySignal() const override { return child_->endedBySignal(); }

private:
    // The device goes with the core, and the routes on it.
    bool ended(bool gone) {
        if (gone) {
            for (const auto& prefix : takeover_)
                if (const auto route = routes_.routes.find(prefix);
                    route != routes_.routes.end() && route->second == testing::takeoverReport(prefix, device))
                    routes_.routes.erase(route);
            takeover_.clear();
        }
        return gone;
    }

    testing::FakeRoute& routes_;
    std::unique_ptr<CoreProcess> child_;
    std::vector<std::string> takeover_;
};

Json tunConfig() {
    return {{"external-controller", "127.0.0.1:9090"},
            {"secret", std::string(64, 'a')},
            {"mixed-port", 7890},
            {"bind-address", "127.0.0.1"},
            {"allow-lan", false},
            {"tun", {{"enable", true}, {"stack", "system"}}},
            {"proxies", Json::array({{{"name", "a"}, {"type", "http"}, {"server", "https://x.example/p"}}})}};
}

// A runtime laid out as the daemon's: an installed bundle with the stand-in
// core, a state directory on disk, a login user's home.
struct Daemon {
    explicit Daemon(bool realChild) {
        fs::create_directories(executable.parent_path());
        fs::create_directories(coreSource.parent_path());
        fs::copy_file(RUVO_CORE_PATH, coreSource);
        tools.services = {{"Wi-Fi", {"9.9.9.9"}}};
        tools.preferences = &preferences;
        becomeChildSubreaper();

        Runtime::Seams seams;
        seams.stateDirectory = stateDirectory;
        seams.executablePath = executable;
        seams.stateOwner = ::geteuid();
        if (realChild)
            seams.launchCore = [this](const ChildLaunch& launch) {
                return std::make_unique<ChildCore>(launch, routes);
            };
        else
            seams.launchCore = [this](const ChildLaunch& launch) { return cores(launch); };
        seams.routeCommand = [this](const std::vector<std::string>& arguments) {
            if (arguments.at(1) == "add" && !firstAdd) firstAdd = Clock::now();
            std::string output = routes(arguments);
            if (arguments.at(1) == "delete") lastDelete = Clock::now();
            return output;
        };
        seams.dnsCommand = [this](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); };
        seams.dynamicStoreValue = [](std::string_view key) -> std::optional<Json> {
            if (key != "State:/Network/Global/IPv4") return std::nullopt;
            return Json{{"PrimaryService", "8A5F"}};
        };
        seams.preferencesValue = [this](std::string_view key) -> std::optional<Json> {
            if (const auto value = preferences.find(std::string(key)); value != preferences.end()) return value->second;
            return std::nullopt;
        };
        seams.netstat = [this](const std::vector<std::string>& arguments) {
            return ChildResult{0, routes.netstat(arguments.at(2)), false};
        };
        seams.homeDirectory = [this](uid_t uid) -> std::optional<std::string> {
            return (directory / "Users" / std::to_string(uid)).string();
        };
        seams.now = [] { return Clock::now(); };
        seams.bootIdentity = [] { return std::string("3F9C2A6E-boot-1"); };
        seams.sleep = [this](std::chrono::milliseconds duration) {
            ++sleeps;
            std::this_thread::sleep_for(duration);
        };
        seams.watchdog = false;
        seams.systemLog = [this](LogLevel, std::string_view) { ++recordLines; };
        runtime = std::make_unique<Runtime>(std::move(seams));
    }
    ~Daemon() { runtime->stop(); }

    // What the fakes keep of each command and launch, which only grows.
    void forget() {
        routes.calls.clear();
        routes.journalAtCall.clear();
        tools.calls.clear();
        tools.journalAtCall.clear();
        cores.launches.clear();
        cores.launched.clear();
    }

    testing::TemporaryDirectory directory;
    fs::path stateDirectory = directory / "Library" / "Application Support" / "service";
    fs::path executable = directory / "Bundle" / "Contents" / "MacOS" / "velmorandi-tun-helper";
    fs::path coreSource = directory / "Bundle" / "Contents" / "Resources" / "resources" / "cores" / "ruvo";
    // Without a journal to copy at each command, as a test would look at:
    // that read is the fake's time, not the daemon's.
    testing::FakeRoute routes{fs::path()};
    testing::FakeTools tools{stateDirectory / "dns-recovery.json"};
    std::map<std::string, Json> preferences{
        {"NetworkServices", {{"8A5F", {{"UserDefinedName", "Wi-Fi"}}}, {"1C2D", {{"UserDefinedName", "Ethernet"}}}}}};
    testing::FakeCores cores{routes, [] { return Clock::now(); },
                             [](std::chrono::milliseconds pass) { std::this_thread::sleep_for(pass); }};
    std::optional<Clock::time_point> firstAdd;
    Clock::time_point lastDelete;
    std::uint64_t recordLines = 0;
    std::uint64_t sleeps = 0;
    std::unique_ptr<Runtime> runtime;
};

bool ok(const std::string& reply) {
    const Json parsed = Json::parse(reply, nullptr, false);
    return parsed.is_object() && parsed.value("ok", false) == true;
}

void switchCore(benchmark::State& state, bool realChild) {
    Daemon daemon(realChild);
    const std::string start = Json{{"action", "start"}, {"engine", "ruvo"}, {"config", tunConfig().dump()}}.dump();
    const std::string finish = Json{{"action", "finish-switch"}}.dump();
    if (const std::string reply = daemon.runtime->handle(start, owner); !ok(reply)) {
        state.SkipWithError(("the first start failed: " + reply).c_str());
        return;
    }
    daemon.sleeps = 0;
    double startSeconds = 0, finishSeconds = 0, heldSeconds = 0;
    for (auto _ : state) {
        daemon.firstAdd.reset();
        const auto began = Clock::now();
        const std::string started = daemon.runtime->handle(start, owner);
        const auto between = Clock::now();
        const std::string finished = daemon.runtime->handle(finish, owner);
        const auto ended = Clock::now();
        if (!ok(started) || !ok(finished)) {
            state.SkipWithError(("a switch failed: " + started + " " + finished).c_str());
            break;
        }
        const double first = std::chrono::duration<double>(between - began).count();
        const double second = std::chrono::duration<double>(ended - between).count();
        state.SetIterationTime(first + second);
        startSeconds += first;
        finishSeconds += second;
        if (daemon.firstAdd) heldSeconds += std::chrono::duration<double>(daemon.lastDelete - *daemon.firstAdd).count();
        daemon.forget();
    }
    state.counters["start"] = benchmark::Counter(startSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["finish"] = benchmark::Counter(finishSeconds * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["held"] = benchmark::Counter(heldSeconds * 1e6, benchmark::Counter::kAvgIterations);
    // Any sleep is a look at the tables that came too soon, paid in the figure.
    state.counters["sleeps"] =
        benchmark::Counter(static_cast<double>(daemon.sleeps), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(switchCore, fake, false)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK_CAPTURE(switchCore, child, true)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace velmorandi
