/*
 * Drives a Runtime through its requests, its watchdog tick and its service stop, then checks the
 * replies against what the fake routing table, the fake DNS tools, the journals on disk and the
 * record hold afterwards. RuntimeTest builds the seams; its members are the knobs a test turns
 * while the runtime runs, and time passes for the runtime as the member `clock` is moved. A test
 * sets `core` first, then calls make(), then call(); another make() over the same directory plays
 * a daemon that came back. The derived fixtures add a state to start from: a TUN core of either
 * kind, a DNS takeover, a fail-closed core, or a stop from another thread.
 */
#include "service/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/dns/dns_fakes.hpp"
#include "common/dns/dns_recovery.hpp"
#include "common/routes/route_fakes.hpp"
#include "platform/files/files.hpp"
#include "platform/testing/testing.hpp"
#include "service/core_fakes.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The caller that call() uses when a test names none. Expected record lines and the home directory
// of StartAcceptsTheUsersOwnStateDirectory spell the number out as 501, so the value cannot change
// alone.
constexpr uid_t mara = 501;
// The second login user, for requests that ownership must refuse. Expected record lines spell out
// uid=502 and "uid 502".
constexpr uid_t omar = 502;
constexpr uid_t nobody = 4'000'000;  // no account record

// TheRecordTellsEachDecisionOnceAndNoSecret looks for this text in everything recorded, after it
// went in both inside a configuration and as part of an action's name. Sixty-four equal letters
// cannot turn up there by chance.
const std::string secret(64, 'a');

// A configuration the policy accepts, without TUN.
Json plainConfig(Json test = Json::object()) {
    Json config{{"external-controller", "127.0.0.1:9090"},
                {"secret", secret},
                {"mixed-port", 7890},
                {"bind-address", "127.0.0.1"},
                {"allow-lan", false},
                {"tun", {{"enable", false}}},
                {"proxies", Json::array({{{"name", "a"}, {"type", "http"}, {"server", "https://x.example/p"}}})}};
    // Orders for the core under test, such as "exit", "ignore-sigterm" or "stubborn-children",
    // travel inside the configuration under this key. An empty object adds no key, so a test that
    // gives no orders sends a configuration without it.
    if (!test.empty()) config["ruvo-test"] = std::move(test);
    return config;
}

Json tunConfig(Json test = Json::object()) {
    Json config = plainConfig(std::move(test));
    // Replaces the disabled tun member whole. There is no ipv6 member, which counts as IPv6 on:
    // finish-switch then asks for the takeover in both route tables, unless a test sets "ipv6" to
    // false itself.
    config["tun"] = {{"enable", true}, {"stack", "system"}};
    return config;
}

Json startRequest(const Json& config) {
    // The configuration goes as text inside the request, not as a nested object;
    // StartRefusesBeforeAnythingRuns shows the nested form refused as "Missing configuration".
    // There is no failClosed member here: the start() helpers of the later fixtures add it.
    return {{"action", "start"}, {"engine", "ruvo"}, {"config", config.dump()}};
}

// What netstat prints for a complete takeover on `device`.
std::string takeoverTable(const std::array<std::string_view, 16>& prefixes, const std::string& device) {
    // A table has two title lines and a column line, then a row for each of the sixteen prefixes.
    // The device stands both as gateway and as Netif: for utun3 a row reads "PREFIX  utun3  UScg
    // utun3". The title says Internet for IPv6 prefixes too.
    std::string table =
        "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n";
    for (const auto prefix : prefixes) table += std::string(prefix) + "  " + device + "  UScg  " + device + "\n";
    return table;
}

bool inNetworkNamespaceOfOurOwn() {
    // Effective root is taken as the sign that the tests run in such a namespace; TUNTest skips
    // its rows with the real core otherwise.
    return ::geteuid() == 0;
}

// The core that a start launches: the stand-in, as a child process, or the
// fake, which needs neither root nor a network namespace and whose time is
// the test's clock.
enum class Core { real, fake };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Core.
// Without it a parameter would be printed as raw bytes, and coreName, which goes through
// PrintToString, would give names that say nothing.
void PrintTo(Core core, std::ostream* out) {
    *out << (core == Core::real ? "real" : "fake");
}

// The text ends the test's name, as in EitherCore/TUNTest.AbortStartKeepsProtection/fake, so it
// must be unique within the suite and hold only letters, digits and underscores.
std::string coreName(const ::testing::TestParamInfo<Core>& info) {
    return ::testing::PrintToString(info.param);
}

// A process that has exited but has not been reaped still has an entry in the process table; it
// counts as dead here, as does a pid without an entry.
bool alive(pid_t pid) {
    const auto info = processInfo(pid);
    return info && !info->exited;
}

// A runtime over a fake kernel routing table, fake DNS tools and a fake
// clock, with its service directory, an installed bundle holding the real
// stand-in core, and a login user's home in a temporary directory. A start
// launches the stand-in, or the fake core when `core` says so. Public: the
// rows of the tables act on it.
class RuntimeTest : public ::testing::Test {
public:
    // The fakes are given the same journal paths that Runtime derives from the state directory, so
    // that a test can learn what a journal held at the moment a command ran (see journalAt).
    // Members are built in the order of their declaration, which is why `directory` comes before
    // the paths made from it.
    RuntimeTest()
        : stateDirectory(directory / "Library" / "Application Support" / "service"),
          executable(directory / "Bundle" / "Contents" / "MacOS" / "velmorandi-tun-helper"),
          coreSource(directory / "Bundle" / "Contents" / "Resources" / "resources" / "cores" / "ruvo"),
          routes(stateDirectory / "switch-routes.json"),
          tools(stateDirectory / "dns-recovery.json") {
        // Only the directory of the executable is made: its path serves to find the core under
        // Contents/Resources. The state directory is not made either, so a test that plants a
        // journal before the first start creates it, and StartRefusesALinkedServiceDirectory can
        // put a link in its place.
        fs::create_directories(executable.parent_path());
        fs::create_directories(coreSource.parent_path());
        fs::copy_file(RUVO_CORE_PATH, coreSource);
        tools.services = {{"Wi-Fi", {"9.9.9.9"}}};
        // The tools and the runtime's preferencesValue seam look at one and the same map, so a
        // renamed service or another location appears to both at once.
        tools.preferences = &preferences;
        // As the daemon is: orphans of the core come back here.
        becomeChildSubreaper();
    }

    ~RuntimeTest() override {
        // Ends a core that a test left running. Stopping without release skips giveBackNetwork, so
        // a teardown does not undo the DNS takeover through the tools.
        if (runtime) runtime->stop(false);
    }

    // The lambdas capture the fixture, not copies of its members: a test may change primaryID,
    // netstat, clock or preferences after make(), and the running runtime sees it at its next
    // look. What is read once is different: `core` and processTable when the seams are built, and
    // `boot` when the runtime is constructed. These must be set before make().
    Runtime::Seams seams() {
        Runtime::Seams seams;
        seams.stateDirectory = stateDirectory;
        seams.executablePath = executable;
        seams.stateOwner = ::geteuid();
        if (core == Core::fake)
            seams.launchCore = [this](const ChildLaunch& launch) { return cores(launch); };
        else
            seams.launchCore = launchCoreProcess;
        seams.routeCommand = [this](const std::vector<std::string>& arguments) { return routes(arguments); };
        seams.dnsCommand = [this](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); };
        // The one key that answers is the global IPv4 state, whose PrimaryService is an
        // identifier, not a name; the preferences turn it into a name. With primaryService false
        // there is no value, and a takeover fails with the message that the network's DNS service
        // cannot be determined.
        seams.dynamicStoreValue = [this](std::string_view key) -> std::optional<Json> {
            if (key != "State:/Network/Global/IPv4" || !primaryService) return std::nullopt;
            return Json{{"PrimaryService", primaryID}};
        };
        seams.preferencesValue = [this](std::string_view key) -> std::optional<Json> {
            if (const auto value = preferences.find(std::string(key)); value != preferences.end()) return value->second;
            return std::nullopt;
        };
        seams.netstat = [this](const std::vector<std::string>& arguments) {
            // The whole argument list is kept before the answer is made, so a test sees the calls
            // in their order. In "-rn -f inet" the family is the argument with index 2; a shorter
            // list would make at() throw.
            netstatCalls.push_back(arguments);
            return netstat(arguments.at(2));
        };
        seams.homeDirectory = [this](uid_t uid) -> std::optional<std::string> {
            if (uid == nobody) return std::nullopt;
            return (directory / "Users" / std::to_string(uid)).string();
        };
        // Time for the runtime is this member. Record lines therefore say duration_ms=0 unless a
        // wait or the test moves the clock, however long the real work took.
        seams.now = [this] { return clock; };
        // The calendar's time is made from the same member, so heldSeconds, counted from a
        // journaled beginning, goes on counting across a make(). The cast is needed because the
        // two clocks may tick in different units.
        seams.wallClock = [this] {
            return ProtectionLifecycle::Clock::time_point(
                std::chrono::duration_cast<ProtectionLifecycle::Clock::duration>(clock.time_since_epoch()));
        };
        seams.bootIdentity = [this] { return boot; };
        // Assigned only when a test gave a lister: an empty function would overwrite the default,
        // which lists the system's processes, and calling it would throw.
        if (processTable) seams.processTable = processTable;
        // No real time passes. `waiting` is told first, so a test can act, or hold the waiting
        // thread, while the clock still shows the time before the sleep.
        seams.sleep = [this](std::chrono::milliseconds duration) {
            if (waiting) waiting();
            sleeps.push_back(duration);
            clock += duration;
        };
        // The constructor then schedules no repeating tick. Tests call watchdogTick() themselves,
        // so a tick comes at a moment of the test's clock and not in between two of its steps.
        seams.watchdog = false;
        // Lines can come from the queue's thread, as after coreMayHaveEnded() or during a service
        // stop, while the test's thread holds the fixture; the lock covers both containers.
        // everRecorded is not emptied by takeRecord(), so a search in it covers lines a test has
        // taken already.
        seams.systemLog = [this](LogLevel level, std::string_view line) {
            const std::lock_guard lock(recordLock);
            recorded.emplace_back(level, line);
            everRecorded.append(line).append("\n");
        };
        return seams;
    }

    // The record's lines so far, and forgets them.
    std::vector<std::string> takeRecord() {
        const std::lock_guard lock(recordLock);
        std::vector<std::string> lines;
        for (const auto& [level, line] : recorded) lines.push_back(line);
        recorded.clear();
        return lines;
    }

    Runtime& make() {
        // The old runtime goes before the new one is constructed. Assigning alone would build the
        // second while the first still lived, and its construction reads and changes the journals.
        // The directory, the fakes, the clock and the recorded lines stay, which is what makes a
        // second make() a restart of the daemon.
        runtime.reset();
        runtime = std::make_unique<Runtime>(seams());
        return *runtime;
    }

    // The request is handled on the test's own thread, not on the queue. That is sound while the
    // queue is idle: a test that posts work there waits for it with queue.sync() before the next
    // call.
    Json call(const Json& request, uid_t uid = mara) {
        const std::string reply = runtime->handle(request.dump(), uid);
        return Json::parse(reply);
    }

    // Replies are compared whole, so a refusal that gained a further member, such as "running",
    // would fail the comparison too.
    static Json failure(std::string_view message) { return {{"ok", false}, {"error", message}}; }

    // Lets the core read its configuration and print its first lines; the
    // fake has printed them by the time its launch returns.
    void awaitLog(std::string_view text) {
        if (core == Core::fake) {
            EXPECT_THAT(cores.last().printed, HasSubstr(std::string(text)));
            return;
        }
        // The real core's output comes through a pipe and a reader thread, so the text is polled
        // for, at most 200 times 10 ms, about 2 s. Running out is a failure that does not end the
        // test, and the log so far is printed with it.
        for (int i = 0; i < 200; ++i) {
            if (runtime->log->recentText(65536).find(text) != std::string::npos) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the core never printed " << text << "; log: " << runtime->log->recentText(65536);
    }

    // Read from the fake kernel's table, not from what the runtime believes; the tests compare
    // this with the "switchProtection" of a ping.
    std::set<std::string> blackholes() const { return routes.ours(); }

    // The pids the core reported as "ruvo: WHAT PID".
    std::vector<pid_t> logged(const std::string& what) {
        // From "ruvo: child 4711" the call logged("child") takes 4711. For the real core only the
        // last 64 KiB of the log are searched, and output may still be on its way: a caller first
        // waits for the line, or for the expected number of pids.
        std::vector<pid_t> pids;
        std::istringstream lines(core == Core::fake ? cores.last().printed : runtime->log->recentText(65536));
        const std::string prefix = "ruvo: " + what + " ";
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(prefix)) pids.push_back(std::stoi(line.substr(prefix.size())));
        return pids;
    }

    // Waits up to 500 times 10 ms, about 5 s, of real time, and returns early once the condition
    // holds. The condition is asked again for the result, so it must be one that can be asked
    // repeatedly and stays true.
    static bool eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
        return condition();
    }

    // A signal to one of the core's processes from someone else, and
    // whether that process has ended (a zombie counts), as kill(2) and the
    // process table tell of the real core.
    void signalProcess(pid_t pid, int signal) {
        // An ASSERT in a helper leaves the helper, not the test that called it; the test goes on
        // with the failure noted.
        if (core == Core::real) {
            ASSERT_EQ(::kill(pid, signal), 0);
        } else {
            ASSERT_TRUE(cores.find(pid));
            cores.find(pid)->receive(pid, signal);
        }
    }
    bool ended(pid_t pid) {
        // A real process dies some time after the signal was sent, so its end is polled for. The
        // fake knows the answer as soon as receive() has returned.
        if (core == Core::real) return eventually([&] { return !alive(pid); });
        return cores.find(pid)->ended(pid);
    }

    // Until the core and all it started have ended, after a signal or by an
    // exit of its own; the fake's exit comes when the test's clock reaches it.
    void awaitEnd() {
        // A fake core told to exit later has endsAt set; moving the clock there makes it exit. The
        // maximum keeps the clock from going backwards when that moment has passed. The real core
        // is waited for in real time.
        if (core == Core::fake && cores.last().endsAt) clock = std::max(clock, *cores.last().endsAt);
        // This needs the process object, so it must come before the runtime notices the end: a
        // heartbeat, a tick or a look may reset `process`.
        ASSERT_TRUE(eventually([&] { return !runtime->process->running(); }));
    }
    // Ends the core behind the runtime's back, unlike Runtime::endCore: the flags, the owner and
    // the process object stay as they were until a heartbeat, a tick or a look. The signal goes to
    // the core alone, so with stubborn children the wait would run out.
    void endCore(int signal) {
        signalProcess(runtime->process->processIdentifier(), signal);
        awaitEnd();
    }

    // Declared first because the paths below are made from it, and so destroyed last, after
    // whatever still uses the files.
    testing::TemporaryDirectory directory;
    fs::path stateDirectory;
    fs::path executable;
    fs::path coreSource;
    testing::FakeRoute routes;
    testing::FakeTools tools;
    bool primaryService = true;
    std::string primaryID = "8A5F";
    // The network preferences, which networksetup writes the servers into.
    std::map<std::string, Json> preferences{
        {"NetworkServices", {{"8A5F", {{"UserDefinedName", "Wi-Fi"}}}, {"1C2D", {{"UserDefinedName", "Ethernet"}}}}}};
    // A reference into the map stays valid while other keys are added to it, as std::map
    // guarantees. It would dangle if this entry were erased.
    Json& networkServices = preferences["NetworkServices"];
    std::string boot = "3F9C2A6E-boot-1";
    // The processes start-up looks for an earlier run's cores in: the
    // system's, unless a test gives its own.
    ProcessLister processTable;
    // The stand-in lays its takeover in the kernel, which this netstat does
    // not read: it is told complete, on utun3. The fake lays it in the
    // route table.
    std::function<ChildResult(const std::string& family)> netstat = [this](const std::string& family) {
        // The three values are the exit status, the output, and whether the output reached its
        // limit. TunDeviceNeedsARunningTUNCoreAndReadableTables sets the first and the last to
        // what makes a table unusable.
        if (core == Core::fake) return ChildResult{0, routes.netstat(family), false};
        return ChildResult{
            0, takeoverTable(family == "inet" ? TransitionRoutes::tunV4 : TransitionRoutes::tunV6, "utun3"), false};
    };
    std::vector<std::vector<std::string>> netstatCalls;
    Runtime::TimePoint clock = Runtime::TimePoint() + 1000h;
    Core core = Core::real;
    // The fake core lays its routes in `routes`, reads the test's clock, and passes time through
    // the last function while the runtime waits for its exit. That wait is not added to `sleeps`,
    // which holds the runtime's own sleeps alone.
    testing::FakeCores cores{routes, [this] { return clock; }, [this](std::chrono::milliseconds pass) {
                                 if (waiting) waiting();
                                 clock += pass;
                             }};
    // Told of each wait of the runtime's on the test's clock (a sleep, a wait
    // for the fake core), on the thread that waits, before the time passes.
    std::function<void()> waiting;
    // The runtime's own sleeps in order. At 100 ms each their number tells how long finish-switch
    // waited: 10 for one second, 30 for the full three.
    std::vector<std::chrono::milliseconds> sleeps;
    std::mutex recordLock;
    std::vector<std::pair<LogLevel, std::string>> recorded;
    std::string everRecorded;
    // Declared last, so destroyed first: its seams point at the members above, and its queue may
    // still use them while it ends.
    std::unique_ptr<Runtime> runtime;
};

// A runtime whose starts may run TUN cores, with either core. The stand-in
// needs root, in a network namespace of its own; the fake runs anywhere, in
// milliseconds.
class TUNTest : public RuntimeTest, public ::testing::WithParamInterface<Core> {
protected:
    void SetUp() override {
        // Set before a test can call make(), since the kind of core is fixed when the seams are
        // built.
        core = GetParam();
        if (core == Core::real && !inNetworkNamespaceOfOurOwn())
            GTEST_SKIP() << "a TUN core needs a network namespace of its own";
    }
};

INSTANTIATE_TEST_SUITE_P(EitherCore, TUNTest, ::testing::Values(Core::real, Core::fake), coreName);

const std::set<std::string> allFour{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

TEST_F(RuntimeTest, PingReportsTheFixedMarkers) {
    make();
    // The bytes are compared, not parsed JSON, so the order of the members counts. "failClosed"
    // and "heldSeconds" are absent rather than false or 0 when they do not apply.
    EXPECT_EQ(runtime->handle(R"({"action":"ping"})", mara),
              R"({"ok":true,"running":false,"diagnostics":true,"configVersion":8,"logLifecycleVersion":2,)"
              R"("switchProtection":false})");
}

// A name is matched exactly, so "PING" is as unknown as "reboot". Text that is no JSON has an
// error of its own, apart from JSON of the wrong shape. The last request is well formed but
// carries a pad of 1,100,001 bytes, and is refused like an invalid one.
TEST_F(RuntimeTest, RequestsOutsideTheEnvelopeOrTableAreRefused) {
    make();
    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"{}", R"({"ok":false,"error":"Invalid request"})"},
        {"[]", R"({"ok":false,"error":"Invalid request"})"},
        {R"({"action":7})", R"({"ok":false,"error":"Invalid request"})"},
        {"not json", R"({"ok":false,"error":"NSCocoaErrorDomain"})"},
        {R"({"action":"PING"})", R"({"ok":false,"error":"Unsupported command"})"},
        {R"({"action":"reboot","extra":1})", R"({"ok":false,"error":"Unsupported command"})"},
        {std::string(R"({"action":"ping","pad":")") + std::string(1'100'001, 'x') + "\"}",
         R"({"ok":false,"error":"Invalid request"})"},
    };
    // The message takes the first 40 characters of the request; the oversized one would otherwise
    // fill the output on a failure.
    for (const auto& c : cases) EXPECT_EQ(runtime->handle(c.request, mara), c.reply) << c.request.substr(0, 40);
}

// The order of the checks shows in the replies: the envelope is read first, then the owner is
// compared, then the action is looked up. So "no-such-action" tells another user of the ownership
// while mara owns the service, and of the unsupported command once her stop has given it up.
TEST_F(RuntimeTest, AnOwnerShutsOutEveryOtherSession) {
    make();
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    for (const char* action : {"ping", "logs", "heartbeat", "stop", "start", "no-such-action"})
        EXPECT_EQ(call({{"action", action}}, omar), failure("TUN is owned by another login session")) << action;
    EXPECT_EQ(call({{"action", "ping"}}, mara)["ok"], true);
    EXPECT_EQ(runtime->handle("{}", omar), R"({"ok":false,"error":"Invalid request"})") << "the envelope is read first";

    ASSERT_EQ(call({{"action", "stop"}}, mara), (Json{{"ok", true}, {"running", false}}));
    EXPECT_EQ(call({{"action", "no-such-action"}}, omar), failure("Unsupported command"));
}

TEST_F(RuntimeTest, LogsAndStartupErrorsComeFromTheBuffer) {
    make();
    EXPECT_EQ(call({{"action", "logs"}}), (Json{{"ok", true}, {"logs", ""}}));
    // Seven lines go in. "logs" returns them without the final line break; "startup-error" returns
    // four, leaving out "starting", "ok" and the older "ERROR: bad".
    runtime->log->append("starting\nERROR: bad\nok\nFailed to dial\nfatal one\nerror two\nfatal three\n");
    EXPECT_EQ(call({{"action", "logs"}})["logs"],
              "starting\nERROR: bad\nok\nFailed to dial\nfatal one\nerror two\nfatal three");
    EXPECT_EQ(runtime->handle(R"({"action":"startup-error"})", mara),
              R"({"ok":true,"running":false,"error":"Failed to dial\nfatal one\nerror two\nfatal three"})");

    runtime->log->clear();
    // 2000 lines of 101 bytes make 202,000 bytes, more than the 65,536 a reply holds, so the
    // oldest are gone. The last line has index 1999, and 1999 % 26 is 23, so the reply must end in
    // a hundred times "x", its line break dropped.
    for (int i = 0; i < 2000; ++i) runtime->log->append(std::string(100, 'a' + i % 26) + "\n");
    const std::string logs = call({{"action", "logs"}})["logs"];
    EXPECT_EQ(logs.size(), 65536u);
    EXPECT_EQ(logs.substr(logs.size() - 100), std::string(100, 'a' + 1999 % 26));
}

TEST_F(RuntimeTest, HeartbeatCleansUpADeadCore) {
    make();
    EXPECT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    // Switching the DNS on makes a core without TUN count as a TUN core, because the request sets
    // tunEnabled. That gives the test something to clean up without a network namespace.
    ASSERT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
    endCore(SIGKILL);
    // The runtime has not noticed the death yet: the flags fall when the heartbeat comes, not when
    // the process ends.
    ASSERT_TRUE(runtime->tunEnabled && runtime->tunIPv6);

    EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_FALSE(runtime->process);
    EXPECT_FALSE(runtime->tunEnabled);
    EXPECT_FALSE(runtime->tunIPv6);
    EXPECT_FALSE(runtime->owner) << "no protection in force: ownership ends";
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"}) << "and the DNS comes back";
    EXPECT_EQ(runtime->heartbeat, clock);
}

TEST_F(RuntimeTest, HeartbeatKeepsOwnershipWhileProtectionIsInForce) {
    core = Core::fake;
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    // Leaves blackholes and an owner but no core. The heartbeat that follows finds nothing
    // running, and must not take that for the end of the connection, since traffic is being held
    // for the next core.
    ASSERT_EQ(call({{"action", "stop-for-switch"}})["switchProtection"], true);
    EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_TRUE(runtime->owner.is(mara));
    EXPECT_EQ(blackholes(), allFour);
}

TEST_F(RuntimeTest, WatchdogStopsOnlyAfterThirtySeconds) {
    make();
    EXPECT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    // The limit itself is still fresh, because the tick asks whether the age is greater than 30 s:
    // 30.000 s keeps the core and 30.001 s stops it. The start set the heartbeat, and ticks do not
    // renew it.
    clock += 30s;
    runtime->watchdogTick();
    EXPECT_TRUE(runtime->process) << "a heartbeat exactly 30 s old is fresh";
    clock += 1ms;
    runtime->watchdogTick();
    EXPECT_FALSE(runtime->process);
    EXPECT_FALSE(runtime->owner);
}

TEST_F(RuntimeTest, WatchdogKeepsProtectionOwnerAndDNS) {
    core = Core::fake;
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    // A start over a running TUN core lays the blackholes, and they stay until a finish-switch.
    // The expired tick then calls stop(false): the core goes, while the blackholes, the owner and
    // the DNS takeover are left for the user to decide on.
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}})) << "a switch, not finished";
    clock += 31s;
    runtime->watchdogTick();
    EXPECT_FALSE(runtime->process);
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_TRUE(runtime->owner.is(mara));
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
}

// Without a heartbeat a tick counts as expired and goes the whole way through stop() to giving
// back the network. With nothing to release or restore that must not start a single command, since
// the daemon would repeat it every five seconds.
TEST_F(RuntimeTest, AnIdleWatchdogTickIsCheap) {
    make();
    runtime->watchdogTick();
    EXPECT_THAT(routes.calls, IsEmpty());
    EXPECT_THAT(tools.calls, IsEmpty());
}

// The DNS of Wi-Fi taken over while a core runs with TUN: a core without
// TUN whose takeover was switched on, so no network namespace is needed.
class FollowingTheNetworkTest : public RuntimeTest {
public:
    void SetUp() override {
        // Ethernet exists, with servers of its own, before the runtime starts, so that a move to
        // it has something to record and to give back.
        tools.services["Ethernet"] = {"192.168.50.1"};
        make();
        ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
        ASSERT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), (Json{{"ok", true}, {"running", true}}));
        ASSERT_EQ(tools.services["Wi-Fi"], takeover);
        // Drops the commands of the takeover, so that a test sees those of its own ticks. Both
        // lists are emptied together because journalAt() pairs them by index.
        tools.calls.clear();
        tools.journalAtCall.clear();
    }

    // Passes one period of 5 s and does not renew the heartbeat. After a start six ticks stay
    // within the 30 s; the seventh would be at 35 s and would stop the core.
    void tick() {
        clock += Runtime::watchdogPeriod;
        runtime->watchdogTick();
    }

    // Read from the file, since that is what a restarted daemon would go by.
    std::string recordedService() const {
        return decodeDNSRecovery(testing::readFile(stateDirectory / "dns-recovery.json")).service;
    }

    // What the journal held when the first command that begins with `line` ran.
    std::string journalAt(std::string_view line) const {
        for (std::size_t i = 0; i < tools.calls.size(); ++i)
            if (tools.calls[i].starts_with(line)) return tools.journalAtCall[i];
        ADD_FAILURE() << "no command " << line;
        return "";
    }

    const testing::Servers takeover{"1.1.1.1", "8.8.8.8"};
};

// A table's rows, one test each, named by their `name`.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    // GoogleTest allows letters, digits and underscores in a name, so anything else becomes an
    // underscore: "the same primary service" turns into "the_same_primary_service". Two rows must
    // still differ after that. The cast is needed because isalnum is undefined for negative
    // values.
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

TEST_F(FollowingTheNetworkTest, ATickMovesTheTakeoverToANewPrimaryService) {
    primaryID = "1C2D";
    tick();
    // Wi-Fi is given back completely, written, read again and the caches flushed, before Ethernet
    // is touched. So a failure on the way leaves at most one service taken over.
    EXPECT_THAT(
        tools.calls,
        ElementsAre("networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 9.9.9.9",
                    "networksetup -getdnsservers Wi-Fi", "dscacheutil -flushcache", "killall -HUP mDNSResponder",
                    "networksetup -getdnsservers Ethernet", "networksetup -setdnsservers Ethernet 1.1.1.1 8.8.8.8",
                    "networksetup -getdnsservers Ethernet", "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
    EXPECT_EQ(decodeDNSRecovery(journalAt("networksetup -setdnsservers Ethernet")),
              (DNSRecovery{"Ethernet", {"192.168.50.1"}, takeover, "1C2D"}))
        << "journaled before Ethernet changes";
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
    EXPECT_EQ(tools.services["Ethernet"], takeover);
    EXPECT_TRUE(runtime->process && runtime->tunEnabled);

    tools.calls.clear();
    tick();
    EXPECT_THAT(tools.calls, IsEmpty()) << "moved once";

    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_EQ(tools.services["Ethernet"], testing::Servers{"192.168.50.1"});
    EXPECT_FALSE(itemExists(stateDirectory / "dns-recovery.json"));
}

// `change` is what happens to the Mac or the service before the ticks; `wifi` is what Wi-Fi must
// still have after them.
struct QuietTick {
    const char* name;
    std::function<void(FollowingTheNetworkTest&)> change;
    testing::Servers wifi;
};

class ATickWithNothingToMove : public FollowingTheNetworkTest, public ::testing::WithParamInterface<QuietTick> {};

TEST_P(ATickWithNothingToMove, RunsNoCommand) {
    GetParam().change(*this);
    // Emptied after the change, because a change may run commands itself, as the start in the last
    // row does. Three ticks take 15 s, well within the heartbeat's 30 s, so the ticks are not
    // quiet merely because the core was stopped.
    tools.calls.clear();
    routes.calls.clear();
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_THAT(tools.calls, IsEmpty());
    EXPECT_THAT(routes.calls, IsEmpty());
    EXPECT_EQ(tools.services["Wi-Fi"], GetParam().wifi);
    EXPECT_EQ(tools.services["Ethernet"], testing::Servers{"192.168.50.1"});
    EXPECT_EQ(recordedService(), "Wi-Fi");
    EXPECT_TRUE(runtime->process);
}

INSTANTIATE_TEST_SUITE_P(
    FollowingTheNetwork, ATickWithNothingToMove,
    ::testing::Values(
        QuietTick{"the same primary service", [](FollowingTheNetworkTest&) {}, {"1.1.1.1", "8.8.8.8"}},
        QuietTick{"the user's own servers on it since",
                  [](FollowingTheNetworkTest& t) { t.tools.services["Wi-Fi"] = {"4.4.4.4"}; },
                  {"4.4.4.4"}},
        QuietTick{
            "no primary service", [](FollowingTheNetworkTest& t) { t.primaryService = false; }, {"1.1.1.1", "8.8.8.8"}},
        QuietTick{"a primary service the preferences do not list",
                  [](FollowingTheNetworkTest& t) { t.primaryID = "0000"; },
                  {"1.1.1.1", "8.8.8.8"}},
        // The takeover stays until the switch to the core without TUN ends.
        QuietTick{"a core without TUN while its switch is not finished",
                  [](FollowingTheNetworkTest& t) {
                      // The core that runs counts as TUN since the DNS was switched on, so this
                      // start is a switch and the takeover is kept for it. The new core has
                      // tunEnabled false, and the tick returns before it asks for the primary
                      // service, although that is Ethernet now.
                      ASSERT_EQ(t.call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
                      t.primaryID = "1C2D";
                  },
                  {"1.1.1.1", "8.8.8.8"}}),
    rowName<QuietTick>);

// The command that fails decides what is left. If Wi-Fi cannot be written back, its takeover and
// journal stay. If reading or writing Ethernet fails, Wi-Fi has its own servers again and there is
// no journal, so no service is taken over until the next tick.
struct FailedMove {
    const char* name;
    const char* failingCommand;
    const char* recordedAfter;  // nullptr: no journal
    testing::Servers wifiAfter;
};

class AMoveThatFails : public FollowingTheNetworkTest, public ::testing::WithParamInterface<FailedMove> {};

TEST_P(AMoveThatFails, IsTriedAgainOnTheNextTick) {
    primaryID = "1C2D";
    // Commands that begin with this text fail once; the next tick meets tools that work again.
    tools.failingOnce = {{GetParam().failingCommand, 1}};
    tick();
    EXPECT_TRUE(runtime->process && runtime->tunEnabled) << "the core keeps running";
    if (GetParam().recordedAfter)
        EXPECT_EQ(recordedService(), GetParam().recordedAfter);
    else
        EXPECT_FALSE(itemExists(stateDirectory / "dns-recovery.json"));
    EXPECT_EQ(tools.services["Wi-Fi"], GetParam().wifiAfter);
    EXPECT_EQ(tools.services["Ethernet"], testing::Servers{"192.168.50.1"});

    // With no journal left, a look at the record alone would find nothing to move. dnsMoveOwed,
    // set by the failure, makes this tick take over the primary service all the same, and the
    // third tick shows that it was cleared.
    tick();
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
    EXPECT_EQ(tools.services["Ethernet"], takeover);
    EXPECT_EQ(recordedService(), "Ethernet");

    tools.calls.clear();
    tick();
    EXPECT_THAT(tools.calls, IsEmpty()) << "nothing is owed once the move is done";
}

INSTANTIATE_TEST_SUITE_P(
    FollowingTheNetwork, AMoveThatFails,
    ::testing::Values(
        FailedMove{
            "writing Wi-Fi's own servers back", "networksetup -setdnsservers Wi-Fi", "Wi-Fi", {"1.1.1.1", "8.8.8.8"}},
        FailedMove{"reading Ethernet's servers", "networksetup -getdnsservers Ethernet", nullptr, {"9.9.9.9"}},
        FailedMove{"writing the takeover to Ethernet", "networksetup -setdnsservers Ethernet", nullptr, {"9.9.9.9"}}),
    rowName<FailedMove>);

// Wi-Fi is called "Wi-Fi 2" from now on, as the preferences and networksetup
// both say. The takeover is the same service's, under another name: the
// journal follows the name, and the user's servers come back at the end.
struct Rename {
    const char* name;
    std::function<void(FollowingTheNetworkTest&)> change;  // after the rename
    // Zero means that the stop comes before a tick could notice the new name. The journal then
    // still says "Wi-Fi", and the servers must come back to "Wi-Fi 2" through the service's
    // identifier.
    int ticks;
    std::vector<std::string> tickCalls;
    DNSRecovery recorded;  // after the ticks
    testing::Servers wifi2AfterStop;
};

class ARenamedService : public FollowingTheNetworkTest, public ::testing::WithParamInterface<Rename> {};

TEST_P(ARenamedService, KeepsItsTakeoverAndGetsItsServersBack) {
    // The name changes in the preferences and in the tools' table alike, while the identifier 8A5F
    // stays. The tables are edited directly, so the rename itself adds nothing to tools.calls.
    networkServices["8A5F"]["UserDefinedName"] = "Wi-Fi 2";
    tools.services["Wi-Fi 2"] = tools.services["Wi-Fi"];
    tools.services.erase("Wi-Fi");
    GetParam().change(*this);
    for (int i = 0; i < GetParam().ticks; ++i) tick();
    EXPECT_EQ(tools.calls, GetParam().tickCalls);
    // The file is compared with the encoded record as text, so the service, both lists of servers
    // and the identifier all have to be right.
    EXPECT_EQ(testing::readFile(stateDirectory / "dns-recovery.json"), encode(GetParam().recorded));
    EXPECT_TRUE(runtime->process && runtime->tunEnabled);

    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_EQ(tools.services["Wi-Fi 2"], GetParam().wifi2AfterStop);
    EXPECT_EQ(tools.services["Ethernet"], testing::Servers{"192.168.50.1"});
    // contains() is used because operator[] would insert the name it looks for. The old name must
    // not come back through a restore that still aims at it.
    EXPECT_FALSE(tools.services.contains("Wi-Fi"));
    EXPECT_FALSE(itemExists(stateDirectory / "dns-recovery.json"));
}

// The same servers as the fixture's `takeover`, which the rows below cannot reach: they are built
// outside any test object.
const testing::Servers tookOver{"1.1.1.1", "8.8.8.8"};

INSTANTIATE_TEST_SUITE_P(
    FollowingTheNetwork, ARenamedService,
    ::testing::Values(
        Rename{"renamed while primary",
               [](FollowingTheNetworkTest&) {},
               2,
               {},
               {"Wi-Fi 2", {"9.9.9.9"}, tookOver, "8A5F"},
               {"9.9.9.9"}},
        Rename{"renamed, stopped before the next tick",
               [](FollowingTheNetworkTest&) {},
               0,
               {},
               {"Wi-Fi", {"9.9.9.9"}, tookOver, "8A5F"},
               {"9.9.9.9"}},
        Rename{"renamed, and the user set servers of their own",
               [](FollowingTheNetworkTest& t) { t.tools.services["Wi-Fi 2"] = {"4.4.4.4"}; },
               2,
               {},
               {"Wi-Fi 2", {"9.9.9.9"}, tookOver, "8A5F"},
               {"4.4.4.4"}},
        Rename{"renamed, and Ethernet became primary",
               [](FollowingTheNetworkTest& t) { t.primaryID = "1C2D"; },
               1,
               {"networksetup -getdnsservers Wi-Fi 2", "networksetup -setdnsservers Wi-Fi 2 9.9.9.9",
                "networksetup -getdnsservers Wi-Fi 2", "dscacheutil -flushcache", "killall -HUP mDNSResponder",
                "networksetup -getdnsservers Ethernet", "networksetup -setdnsservers Ethernet 1.1.1.1 8.8.8.8",
                "networksetup -getdnsservers Ethernet", "dscacheutil -flushcache", "killall -HUP mDNSResponder"},
               {"Ethernet", {"192.168.50.1"}, tookOver, "1C2D"},
               {"9.9.9.9"}}),
    rowName<Rename>);

TEST_F(FollowingTheNetworkTest, AnExpiredHeartbeatStopsInsteadOfMoving) {
    primaryID = "1C2D";
    // Together with the 5 s of tick() the heartbeat is 35 s old. The expired branch returns before
    // the primary service is asked for, so Ethernet stays untouched although it is primary now.
    clock += Runtime::heartbeatTimeout;
    tick();
    EXPECT_FALSE(runtime->process);
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
    EXPECT_EQ(tools.services["Ethernet"], testing::Servers{"192.168.50.1"});
    EXPECT_FALSE(itemExists(stateDirectory / "dns-recovery.json"));
}

TEST_F(RuntimeTest, StartUpRestoresDNSOnlyWithoutProtection) {
    // A journal without a serviceID. Start-up looks the name up in the preferences and adds 8A5F,
    // even while the takeover itself has to stay.
    const std::string journal = R"({"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"]})";
    fs::create_directories(stateDirectory);
    tools.services["Wi-Fi"] = {"1.1.1.1", "8.8.8.8"};
    testing::writeFile(stateDirectory / "dns-recovery.json", journal);
    // One route in the journal is enough for protection to count as in force; it need not list all
    // four.
    testing::writeFile(stateDirectory / "switch-routes.json", R"(["0.0.0.0/1"])");
    make();
    EXPECT_EQ(testing::readFile(stateDirectory / "dns-recovery.json"),
              R"({"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"],"serviceID":"8A5F"})")
        << "kept, and tied to its service";
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
    EXPECT_TRUE(runtime->protection.active());
    // A restarted daemon has no heartbeat, so this tick is an expired one. It must take the branch
    // that keeps protection, or the next tick after a crash would let the traffic out.
    runtime->watchdogTick();
    EXPECT_TRUE(itemExists(stateDirectory / "switch-routes.json")) << "the watchdog never releases it";

    fs::remove(stateDirectory / "switch-routes.json");
    make();
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
    EXPECT_FALSE(itemExists(stateDirectory / "dns-recovery.json"));
}

TEST_F(RuntimeTest, StartRunsTheVerifiedCopyWithItsOwnEnvironment) {
    make();
    fs::create_directories(stateDirectory);
    // A configuration file found in the state directory has to be gone after the start; the
    // arguments checked below end in "-f -", which has the core read standard input.
    testing::writeFile(stateDirectory / "config.json", "{\"left\":\"behind\"}");
    EXPECT_EQ(call(startRequest(plainConfig({{"stdout", {"hello from the core"}}, {"stderr", {"warning: x"}}}))),
              (Json{{"ok", true}, {"running", true}}));
    awaitLog("warning: x");

    const pid_t pid = runtime->process->processIdentifier();
    const fs::path proc = "/proc/" + std::to_string(pid);
    // In /proc the arguments and the environment are given as items that each end in a NUL byte.
    // An item is taken at its NUL; exchange() hands it over and leaves the next one empty.
    const auto nulSeparated = [](const std::string& bytes) {
        std::vector<std::string> items;
        std::string item;
        for (const char c : bytes) {
            if (c == '\0')
                items.push_back(std::exchange(item, {}));
            else
                item += c;
        }
        return items;
    };
    const fs::path copy = stateDirectory / "ruvo";
    EXPECT_THAT(nulSeparated(testing::readFile(proc / "cmdline")),
                ElementsAre(copy.string(), "-d", stateDirectory.string(), "-f", "-"));
    // The list is exact: nothing of the daemon's own environment may reach the core, and HOME is
    // the state directory, not a user's home.
    EXPECT_THAT(nulSeparated(testing::readFile(proc / "environ")),
                ElementsAre("HOME=" + stateDirectory.string(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"));
    EXPECT_EQ(fs::read_symlink(proc / "cwd"), stateDirectory);
    EXPECT_EQ(fs::read_symlink(proc / "exe"), copy);

    EXPECT_EQ(testing::readFile(copy), testing::readFile(coreSource));
    EXPECT_EQ(attributesOfItem(copy)->permissions, 0700u);
    EXPECT_EQ(attributesOfItem(stateDirectory)->permissions, 0755u);
    EXPECT_FALSE(itemExists(stateDirectory / "config.json")) << "the core reads its configuration from stdin only";

    const std::string logs = runtime->log->recentText(65536);
    EXPECT_THAT(logs, HasSubstr("ruvo: config: external-controller"));
    // plainConfig() has no "profile" member. Its arrival shows that the core was given the
    // configuration as the validation rewrote it, not the client's text.
    EXPECT_THAT(logs, HasSubstr("ruvo: config: profile")) << "the validated configuration arrived";
    EXPECT_THAT(logs, HasSubstr("hello from the core"));
    EXPECT_TRUE(runtime->owner.is(mara));
    EXPECT_EQ(runtime->heartbeat, clock);
    EXPECT_FALSE(runtime->tunEnabled);
    EXPECT_TRUE(runtime->tunIPv6) << "no ipv6 member: IPv6 is on";
    EXPECT_THAT(tools.calls, IsEmpty()) << "no DNS takeover without TUN";
    EXPECT_THAT(routes.calls, IsEmpty()) << "no protection when no TUN core runs";

    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    // Signal 0 sends nothing and tells whether the pid exists. It would still succeed for a
    // process that has exited but was not reaped, so a failure means that the stop reaped the core
    // too.
    EXPECT_NE(::kill(pid, 0), 0) << "nothing outlives a stop";
    EXPECT_FALSE(runtime->owner);
}

TEST_F(RuntimeTest, StartRefusesBeforeAnythingRuns) {
    make();
    const struct {
        const char* name;
        Json request;
        uid_t uid;
        Json reply;
    } cases[] = {
        {"no engine", {{"action", "start"}, {"config", plainConfig().dump()}}, mara, failure("Missing configuration")},
        {"config not text",
         {{"action", "start"}, {"engine", "ruvo"}, {"config", plainConfig()}},
         mara,
         failure("Missing configuration")},
        {"other engine",
         {{"action", "start"}, {"engine", "Ruvo"}, {"config", plainConfig().dump()}},
         mara,
         failure("Invalid configuration")},
        {"refused key", startRequest(Json{{"script", 1}}), mara, failure("TUN 服务不允许文件或脚本配置：script")},
        {"no account", startRequest(plainConfig()), nobody, failure("Unknown login session")},
        {"foreign state directory", startRequest([] {
             Json c = plainConfig();
             // A directory outside the user's own is refused;
             // StartAcceptsTheUsersOwnStateDirectory has the counterpart that passes.
             c["proxies"] = {{{"type", "tidewalk"}, {"tidewalk", {{"state_dir", "/tmp/x"}}}}};
             return c;
         }()),
         mara, failure("Invalid TideWalk device state directory")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.request, c.uid), c.reply) << c.name;
    // Checked after all the rows: a refused start neither leaves a core nor makes the caller the
    // owner, so a bad request cannot shut the other users out.
    EXPECT_FALSE(runtime->process);
    EXPECT_FALSE(runtime->owner);
}

TEST_F(RuntimeTest, StartAcceptsTheUsersOwnStateDirectory) {
    make();
    Json config = plainConfig();
    // The home comes from the homeDirectory seam, which answers Users/501 below the temporary
    // directory for uid 501. The path is built from the user's account record, so the same text
    // would not pass for another uid.
    const std::string expected = (directory / "Users" / "501").string() +
                                 "/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10/rvs";
    config["proxies"] = {{{"name", "home"}, {"type", "tidewalk"}, {"tidewalk", {{"state_dir", expected}}}}};
    EXPECT_EQ(call(startRequest(config)), (Json{{"ok", true}, {"running", true}}));
}

TEST_F(RuntimeTest, StartRunsOnlyThePinnedCore) {
    make();
    // One byte more is enough to change the digest, so the pin no longer matches. With the source
    // removed the file error comes instead. Neither may leave a copy behind in the state
    // directory.
    testing::writeFile(coreSource, testing::readFile(coreSource) + "x");
    EXPECT_EQ(call(startRequest(plainConfig())), failure("Core integrity validation failed"));
    fs::remove(coreSource);
    EXPECT_EQ(call(startRequest(plainConfig())), failure("NSCocoaErrorDomain"));
    EXPECT_FALSE(runtime->process);
    EXPECT_FALSE(itemExists(stateDirectory / "ruvo"));
}

TEST_F(RuntimeTest, StartTakesTheCoreOnlyFromARegularFileOfAnExecutablesSize) {
    make();
    const std::string genuine = testing::readFile(coreSource);
    const fs::path elsewhere = directory / "genuine";
    // Moved aside rather than deleted: the first plant needs the genuine core to link to. The link
    // is then refused for being a link, since what it leads to would pass the digest.
    fs::rename(coreSource, elsewhere);
    const std::vector<std::pair<const char*, std::function<void()>>> plants = {
        {"a link to the genuine core", [&] { fs::create_symlink(elsewhere, coreSource); }},
        {"a directory", [&] { fs::create_directory(coreSource); }},
        {"larger than any executable",
         [&] {
             testing::writeFile(coreSource, genuine);
             // Starts with the genuine bytes and is extended with zeros to one byte over the
             // limit, so that the size alone is against it.
             fs::resize_file(coreSource, maxStaticCodeSize + 1);
         }},
    };
    for (const auto& [name, plant] : plants) {
        plant();
        Json reply;
        // Counts what the call reads. Less than the size of the genuine core means that the file
        // was judged by its type and size, before its content was loaded.
        const std::uint64_t read = testing::bytesReadBy([&] { reply = call(startRequest(plainConfig())); });
        EXPECT_EQ(reply, failure("Core integrity validation failed")) << name;
        EXPECT_LT(read, genuine.size()) << name << ": refused unread";
        fs::remove_all(coreSource);
    }
    {
        // Read as a file, it would hold the run until a writer came, then pass.
        testing::PlantedFifo fifo(coreSource, genuine);
        EXPECT_EQ(call(startRequest(plainConfig())), failure("Core integrity validation failed")) << "a FIFO";
    }
    EXPECT_FALSE(runtime->process);
    EXPECT_FALSE(itemExists(stateDirectory / "ruvo"));
}

TEST_F(RuntimeTest, StartRefusesALinkedServiceDirectory) {
    make();
    fs::create_directories(directory / "elsewhere");
    fs::create_directories(stateDirectory.parent_path());
    fs::create_directory_symlink(directory / "elsewhere", stateDirectory);
    EXPECT_EQ(call(startRequest(plainConfig())), failure("Unsafe service directory"));
    EXPECT_TRUE(fs::is_empty(directory / "elsewhere")) << "nothing is created through the link";
}

TEST_F(RuntimeTest, StartRewritesACopyThatIsNotExactlyTheVerifiedOne) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "the copy must belong to root";
    make();
    const fs::path copy = stateDirectory / "ruvo";
    // The inode tells a rewrite from a reuse. A replacement is a new file put in the place of the
    // old, so the number changes, while a copy left alone keeps it. stat() follows a link, so for
    // the link spoiler the number before is that of the source.
    const auto inode = [&] {
        struct stat status {};
        ::stat(copy.c_str(), &status);
        return status.st_ino;
    };
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    const auto first = inode();
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(inode(), first) << "a copy that matches is reused";

    // Content of the copy's own size, but for one byte at `at`.
    const auto oneByteOff = [&](std::size_t at) {
        // `at` is captured by value because the returned function outlives the call. Flipping one
        // bit with 0x20 changes the byte whatever it was, and the size stays. The mode is set to
        // 0700 again so that the content is the only thing wrong.
        return [&, at] {
            std::string bytes = testing::readFile(copy);
            bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
            testing::writeFile(copy, bytes), ::chmod(copy.c_str(), 0700);
        };
    };
    const std::size_t size = fs::file_size(coreSource);
    const std::vector<std::pair<const char*, std::function<void()>>> spoilers = {
        {"mode 0755", [&] { ::chmod(copy.c_str(), 0755); }},
        {"another owner", [&] { ASSERT_EQ(::chown(copy.c_str(), 501, -1), 0); }},
        {"other content", [&] { testing::writeFile(copy, "#!/bin/sh\nexit 0\n"), ::chmod(copy.c_str(), 0700); }},
        {"the first byte differs", oneByteOff(0)},
        {"the last byte differs", oneByteOff(size - 1)},
        {"one byte more",
         [&] { testing::writeFile(copy, testing::readFile(coreSource) + "x"), ::chmod(copy.c_str(), 0700); }},
        {"a link", [&] { fs::remove(copy), fs::create_symlink(coreSource, copy); }},
        // What a power cut may leave of a copy that never reached the disk.
        {"empty", [&] { testing::writeFile(copy, ""), ::chmod(copy.c_str(), 0700); }},
        {"zeros of its size", [&] { testing::writeFile(copy, std::string(size, '\0')), ::chmod(copy.c_str(), 0700); }},
    };
    for (const auto& [name, spoil] : spoilers) {
        // The core has to be stopped first: Linux refuses to write to a file that is being
        // executed, so the spoilers that write into the copy would fail.
        runtime->stop(false);
        spoil();
        const auto before = inode();
        EXPECT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}})) << name;
        EXPECT_NE(inode(), before) << name;
        EXPECT_EQ(fs::symlink_status(copy).type(), fs::file_type::regular) << name;
        EXPECT_EQ(attributesOfItem(copy)->permissions, 0700u) << name;
        EXPECT_EQ(attributesOfItem(copy)->ownerID, 0u) << name;
        EXPECT_EQ(testing::readFile(copy), testing::readFile(coreSource)) << name;
    }
}

TEST_F(RuntimeTest, ACoreThatIgnoresTerminationIsKilledAfterTheGrace) {
    make();
    ASSERT_EQ(call(startRequest(plainConfig({{"ignore-sigterm", true}}))), (Json{{"ok", true}, {"running", true}}));
    // Waits until the core has read the configuration that tells it to ignore SIGTERM. A signal
    // that came earlier would simply end it, and there would be no grace to measure.
    awaitLog("ruvo: started");
    const pid_t pid = runtime->process->processIdentifier();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    const auto took = std::chrono::steady_clock::now() - started;
    // Measured in real time, since this is a real process. The grace is 4 s; the lower bound
    // leaves a little for rounding, the upper one some time for the kill and the reaping.
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 6s);
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(RuntimeTest, StopTakesEverythingTheCoreStarted) {
    // `children` is the number of "ruvo: child" lines to wait for. `needsTheKill` marks the rows
    // in which something ignores SIGTERM, where the stop has to last the whole grace.
    const struct {
        const char* name;
        Json test;
        std::size_t children;
        bool daemonizes;
        bool needsTheKill;
    } cases[] = {
        {"three children that ignore SIGTERM", {{"stubborn-children", 3}}, 3, false, true},
        {"a core that daemonizes", {{"daemonize", true}}, 0, true, false},
        {"a daemonized core with two stubborn children",
         {{"daemonize", true}, {"stubborn-children", 2}},
         2,
         true,
         true},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(call(startRequest(plainConfig(c.test))), (Json{{"ok", true}, {"running", true}}));
        if (c.daemonizes) awaitLog("ruvo: daemon ");
        // For a core that daemonizes this puts the daemon's pid first, which the session check
        // relies on with pids.front(). The children and the process that was launched follow.
        std::vector<pid_t> pids = logged("daemon");
        ASSERT_TRUE(eventually([&] { return logged("child").size() == c.children; }));
        for (const pid_t child : logged("child")) pids.push_back(child);
        pids.push_back(runtime->process->processIdentifier());
        if (c.daemonizes) {
            EXPECT_TRUE(eventually([&] { return processInfo(pids.front())->session == pids.front(); }))
                << "the daemon has a session of its own";
        }
        // "running" speaks of everything the core started, so it holds even when the launched
        // process has gone and its daemon carries on.
        EXPECT_EQ(call({{"action", "ping"}})["running"], true);

        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.needsTheKill) {
            EXPECT_GE(took, 3900ms) << "what ignores SIGTERM is given the grace";
        }
        EXPECT_LT(took, 6s);
        for (const pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid << " outlived the stop";
        EXPECT_EQ(call({{"action", "ping"}})["running"], false);
    }
}

// The core itself exits at once with status 0 and leaves two children that ignore SIGTERM. The
// service must go on calling it running until both have gone, or it would forget processes that
// still work.
TEST_F(RuntimeTest, ACoreThatExitedRunsWhileItsChildrenDo) {
    make();
    ASSERT_EQ(call(startRequest(plainConfig({{"stubborn-children", 2}, {"exit", 0}}))),
              (Json{{"ok", true}, {"running", true}}));
    awaitLog("ruvo: exiting with status 0");
    const auto children = logged("child");
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(call({{"action", "ping"}})["running"], true);
    EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_TRUE(runtime->process) << "a heartbeat leaves a running core alone";

    ::kill(children[0], SIGKILL);
    // Gives the first death time to be noticed, so that the answer after it really is about the
    // one child that is left.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(call({{"action", "ping"}})["running"], true) << "one child is still there";
    ::kill(children[1], SIGKILL);
    EXPECT_TRUE(eventually([&] { return call({{"action", "ping"}})["running"] == false; }));
    EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_FALSE(runtime->process);
}

TEST_F(RuntimeTest, OutputAfterTheStopBeganIsDrainedNotDelivered) {
    make();
    // One line fits in the pipe. 40,000 lines of at least 20 bytes are 800 kB or more, far beyond
    // what a pipe holds: if nobody read them, the core would block while it shuts down and be
    // killed after the 4 s grace. The 3 s bound below rules that out.
    for (const long lines : {1L, 40'000L}) {
        const fs::path record = directory / ("record-" + std::to_string(lines));
        ASSERT_EQ(call(startRequest(plainConfig({{"shutdown-lines", lines}, {"shutdown-record", record.string()}}))),
                  (Json{{"ok", true}, {"running", true}}));
        awaitLog("ruvo: started");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the core ended by itself";
        // The core writes this file once its output is out, so its content proves that it got to
        // the end and was not cut off by a closed pipe or a kill.
        EXPECT_EQ(testing::readFile(record), "all " + std::to_string(lines) + " written\n")
            << "a core that writes while it shuts down is not killed for it";
        EXPECT_THAT(runtime->log->recentText(65536), Not(HasSubstr("ruvo: shutdown line")));
        EXPECT_THAT(runtime->log->recentText(65536), HasSubstr("ruvo: started")) << "what came before stays";
    }
}

TEST_F(RuntimeTest, AStartUpStopsTheCoreAnEarlierRunLeft) {
    make();
    ASSERT_EQ(call(startRequest(plainConfig({{"stubborn-children", 1}}))), (Json{{"ok", true}, {"running", true}}));
    awaitLog("ruvo: child ");
    const std::vector<pid_t> pids{runtime->process->processIdentifier(), logged("child").at(0)};
    // As if the daemon had been killed: nothing stops the core.
    const std::unique_ptr<CoreProcess> left = std::move(runtime->process);
    // Start-up looks only among the processes its seam lists.
    processTable = [] { return std::vector<ProcessInfo>{}; };
    make();
    // With an empty table start-up finds no core of an earlier run and must leave these alone. The
    // next make() has no lister of the test's, so the default looks through the system's processes
    // and finds them.
    for (const pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid << " was found outside the table start-up was given";
    processTable = nullptr;
    make();
    for (const pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid << " outlived the run that started it";
}

// The core is launched before the DNS is taken over, so a failure there has a running core to
// stop. The caller stays the owner, and gives that up with a stop of her own, as
// StopWithNothingRunning shows.
TEST_P(TUNTest, AFailedDNSTakeoverStopsTheCoreButKeepsTheOwner) {
    make();
    primaryService = false;
    EXPECT_EQ(call(startRequest(tunConfig())), failure("无法确定当前网络的 DNS 服务"));
    EXPECT_FALSE(runtime->process);
    EXPECT_FALSE(runtime->tunEnabled);
    EXPECT_TRUE(runtime->owner.is(mara));
}

TEST_P(TUNTest, StartingOverATUNCoreHoldsTrafficUntilTheNewOneTookOver) {
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
    EXPECT_TRUE(blackholes().empty()) << "nothing to protect when no TUN core ran before";

    Json second = tunConfig();
    // The new core has no IPv6, yet the blackholes are laid for both families while it takes over.
    // finish-switch then reads the inet table alone; asking for an IPv6 takeover would never
    // succeed.
    second["ipv6"] = false;
    ASSERT_EQ(call(startRequest(second)), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_EQ(call({{"action", "ping"}})["switchProtection"], true);
    EXPECT_FALSE(runtime->tunIPv6);

    EXPECT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_TRUE(blackholes().empty());
    EXPECT_THAT(netstatCalls, ElementsAre(std::vector<std::string>{"-rn", "-f", "inet"}))
        << "IPv6 is not demanded of a core without it";
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"})) << "a TUN core keeps the DNS";

    EXPECT_EQ(call({{"action", "tun-device"}}), (Json{{"ok", true}, {"device", "utun3"}}));
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
    EXPECT_FALSE(runtime->owner);
}

// While traffic is held a switch runs what its protection needs and no more:
// the blackholes looked at, laid and confirmed; the takeover's tables; the
// blackholes released on their word. Nothing of the DNS.
TEST_F(RuntimeTest, ASwitchRunsOnlyTheCommandsItsProtectionNeeds) {
    core = Core::fake;
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    routes.calls.clear();
    tools.calls.clear();
    netstatCalls.clear();

    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    // Four look-ups first, to see that nothing is in the way, then each route is added and looked
    // up again: 4 + 4 x 2 = 12 commands. A route that was added but not confirmed would not count
    // as protection.
    EXPECT_THAT(routes.summary(),
                ElementsAre("get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1", "add 0.0.0.0/1",
                            "get 0.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1", "add ::/1", "get ::/1",
                            "add 8000::/1", "get 8000::/1"));
    routes.calls.clear();
    ASSERT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_THAT(netstatCalls, ElementsAre(std::vector<std::string>{"-rn", "-f", "inet"},
                                          std::vector<std::string>{"-rn", "-f", "inet6"}));
    // Four deletes in the reverse order and no look-up: verifiedTakeover has found the blackholes
    // in the tables it read anyway, and hands them on as shown.
    EXPECT_THAT(routes.summary(),
                ElementsAre("delete 8000::/1", "delete ::/1", "delete 128.0.0.0/1", "delete 0.0.0.0/1"));
    EXPECT_THAT(blackholes(), IsEmpty());
    EXPECT_THAT(tools.calls, IsEmpty());
}

// The copy of the new core is placed while the old one still carries the
// traffic: a copy that cannot be placed leaves it running, unprotected by
// nothing it needs.
TEST_F(RuntimeTest, ACopyThatCannotBePlacedLeavesTheRunningTUNCoreAlone) {
    core = Core::fake;
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    const pid_t running = runtime->process->processIdentifier();
    fs::remove(stateDirectory / "ruvo");
    // A directory with something in it cannot be replaced by a file, so placing the copy fails.
    // The refusal must come before the running core is touched and before a blackhole is laid.
    fs::create_directories(stateDirectory / "ruvo" / "in the way");

    EXPECT_EQ(call(startRequest(tunConfig()))["ok"], false);
    ASSERT_TRUE(runtime->process && runtime->process->running());
    EXPECT_EQ(runtime->process->processIdentifier(), running);
    EXPECT_THAT(blackholes(), IsEmpty());
    EXPECT_EQ(call({{"action", "ping"}})["switchProtection"], false);
}

TEST_P(TUNTest, StopForSwitchThenStartThenFinish) {
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(call({{"action", "stop-for-switch"}}),
              (Json{{"ok", true}, {"running", false}, {"switchProtection", true}}));
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_TRUE(runtime->owner.is(mara));
    // stop-for-switch has laid the protection already. The start after it finds no running TUN
    // core to replace, so it must not issue a single route command; the count is compared after
    // it.
    const auto routeCalls = routes.calls.size();

    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(routes.calls.size(), routeCalls) << "start begins nothing when no TUN core runs";
    EXPECT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_TRUE(blackholes().empty());
    EXPECT_EQ(call({{"action", "ping"}})["switchProtection"], false);
}

TEST_P(TUNTest, StopForSwitchToACoreOutsideTheService) {
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call({{"action", "stop-for-switch"}})["switchProtection"], true);
    // For a core that runs outside the service there is no takeover to verify here. Its request
    // ends the protection, gives up ownership and restores the DNS without reading a table.
    EXPECT_EQ(call({{"action", "finish-switch-local"}}), (Json{{"ok", true}}));
    EXPECT_TRUE(blackholes().empty());
    EXPECT_FALSE(runtime->owner);
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
}

// The second start makes this a switch, so aborting it takes the new core away and keeps the
// blackholes. finish-switch then has no core to verify and refuses; finish-switch-local, which
// expects none, is the way out.
TEST_P(TUNTest, AbortStartKeepsProtection) {
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(call({{"action", "abort-start"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_EQ(call({{"action", "finish-switch"}}), failure("新内核尚未就绪，已保留 TUN 切换保护"));
    EXPECT_EQ(call({{"action", "finish-switch-local"}}), (Json{{"ok", true}}));
    EXPECT_TRUE(blackholes().empty());
}

TEST_P(TUNTest, FinishSwitchWaitsUpToThreeSecondsForTheTakeover) {
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    const Runtime::TimePoint routesAppear = clock + 1s;
    // A copy taken before `netstat` is replaced. Calling the member from the new function would
    // call the new function itself, without end.
    const auto complete = netstat;
    netstat = [&, complete](const std::string& family) {
        if (clock < routesAppear) return ChildResult{0, "Routing tables\n\nInternet:\n", false};
        return complete(family);
    };
    EXPECT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
    // The tables fill after 1 s and finish-switch sleeps 100 ms between two looks, so it sleeps
    // ten times. With tables that stay empty it gives up after thirty sleeps, 3 s, and keeps the
    // protection.
    EXPECT_EQ(sleeps.size(), 10u);
    EXPECT_TRUE(blackholes().empty());

    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    sleeps.clear();
    netstat = [](const std::string&) { return ChildResult{0, "Routing tables\n", false}; };
    EXPECT_EQ(call({{"action", "finish-switch"}}), failure("TUN 接管路由尚未完整建立，已保留切换保护"));
    EXPECT_EQ(sleeps.size(), 30u);
    EXPECT_EQ(blackholes(), allFour) << "protection stays";
}

TEST_P(TUNTest, FinishSwitchToANonTUNCoreRestoresTheDNS) {
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    // The DNS takeover belongs to the switch now, not to the new core, which has no TUN. It ends
    // at finish-switch, so that the user's own resolver is not asked while traffic is still held.
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"})) << "kept until the switch ends";
    EXPECT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_THAT(netstatCalls, IsEmpty()) << "no wait for a core without TUN";
    EXPECT_TRUE(blackholes().empty());
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
}

TEST_F(RuntimeTest, StopThatCannotReleaseProtectionSaysSo) {
    core = Core::fake;
    make();
    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}})) << "a switch, not finished";
    // With deletes failing the blackholes stay, and the stop reports that instead of success. The
    // core has ended all the same, and ownership is kept, so that mara can send the stop again and
    // nobody else can.
    routes.failingVerbs = {"delete"};
    EXPECT_EQ(call({{"action", "stop"}}), failure("TUN 切换保护尚未解除，请重试停止连接"));
    EXPECT_FALSE(runtime->process);
    EXPECT_TRUE(runtime->owner.is(mara));
    routes.failingVerbs.clear();
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_FALSE(runtime->owner);
}

// A TUN core whose DNS takeover failed leaves its owner, and nothing running.
TEST_F(RuntimeTest, StopWithNothingRunning) {
    core = Core::fake;
    make();
    primaryService = false;
    ASSERT_EQ(call(startRequest(tunConfig())), failure("无法确定当前网络的 DNS 服务"));
    ASSERT_TRUE(runtime->owner.is(mara));
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_FALSE(runtime->owner);
}

TEST_F(RuntimeTest, FinishSwitchLocalNeedsTheCoreObjectGone) {
    make();
    ASSERT_EQ(call(startRequest(plainConfig({{"exit", 0}}))), (Json{{"ok", true}, {"running", true}}));
    // Waits on the process object itself, so the runtime has not cleaned up: the core has exited
    // but `process` is still set. finish-switch-local asks whether the object is gone,
    // finish-switch whether a core runs, so both refuse.
    ASSERT_TRUE(runtime->process->waitForExit(5s));
    EXPECT_EQ(call({{"action", "finish-switch-local"}}), failure("服务内核仍在运行，未解除切换保护"))
        << "an exited core still counts until it is stopped";
    EXPECT_EQ(call({{"action", "finish-switch"}}), failure("新内核尚未就绪，已保留 TUN 切换保护"));
}

TEST_F(RuntimeTest, SetTunDNSNeedsARunningCoreAndABoolean) {
    make();
    const Json refused = failure("TUN core is not running or switch is invalid");
    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), refused);
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    // The number 1 and a missing member are refused like a core that does not run: only a JSON
    // boolean is taken, so a client's mistake cannot switch the DNS.
    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", 1}}), refused);
    EXPECT_EQ(call({{"action", "set-tun-dns"}}), refused);

    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_TRUE(runtime->tunEnabled);
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", false}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_FALSE(runtime->tunEnabled);
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});

    primaryService = false;
    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), failure("无法确定当前网络的 DNS 服务"));
    EXPECT_FALSE(runtime->tunEnabled) << "unchanged by a failure";
}

TEST_F(RuntimeTest, TunDeviceNeedsARunningTUNCoreAndReadableTables) {
    make();
    EXPECT_EQ(call({{"action", "tun-device"}}), failure("TUN 内核未运行"));
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(call({{"action", "tun-device"}}), failure("TUN 内核未运行")) << "a core without TUN";
    EXPECT_THAT(netstatCalls, IsEmpty());

    ASSERT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(call({{"action", "tun-device"}}), (Json{{"ok", true}, {"device", "utun3"}}));
    EXPECT_THAT(netstatCalls, ElementsAre(std::vector<std::string>{"-rn", "-f", "inet"},
                                          std::vector<std::string>{"-rn", "-f", "inet6"}));

    const std::string unverifiable = "无法验证 TUN 接管路由，已保留切换保护";
    netstat = [](const std::string&) { return ChildResult{1, "", false}; };
    EXPECT_EQ(call({{"action", "tun-device"}}), failure(unverifiable));
    netstat = [](const std::string& family) {
        // The IPv4 table is complete and within the limit; the IPv6 one is marked as having
        // reached it. A table cut off at the limit may lack a route that matters, so it cannot
        // verify anything.
        return ChildResult{0, takeoverTable(TransitionRoutes::tunV4, "utun3"), family == "inet6"};
    };
    EXPECT_EQ(call({{"action", "tun-device"}}), failure(unverifiable)) << "2 MiB of output or more";
    netstat = [](const std::string& family) {
        return ChildResult{0, family == "inet" ? "" : takeoverTable(TransitionRoutes::tunV6, "utun3"), false};
    };
    // The calls are counted from here. The IPv4 table is empty and would settle the answer alone,
    // yet both must have been read, which makes two.
    netstatCalls.clear();
    EXPECT_EQ(call({{"action", "tun-device"}}), failure("TUN 接管路由尚未完整建立，已保留切换保护"));
    EXPECT_EQ(netstatCalls.size(), 2u) << "both tables are read before either is judged";
}

}  // namespace
}  // namespace velmorandi

namespace velmorandi {
namespace {

// A fail-closed TUN core, started by mara, and the ways it can end.
class FailClosedTest : public TUNTest {
protected:
    void SetUp() override {
        TUNTest::SetUp();
        // GTEST_SKIP in the base class leaves that SetUp and not this one. Without the question
        // make() would still build a runtime for a test that is skipped.
        if (!IsSkipped()) make();
    }

    // failClosed is any JSON value, so that OnlyATUNStartThatAsksWithTrueIsFailClosed can send
    // texts, numbers and null through the same helper.
    Json start(Json config, const Json& failClosed = true) {
        Json request = startRequest(config);
        request["failClosed"] = failClosed;
        return call(request);
    }

    // Returns once the blackholes are in and the core has printed its first line. A signal sent
    // after that meets a core that has read its orders, not one that is still being launched.
    void startArmed(Json test = Json::object()) {
        ASSERT_EQ(start(tunConfig(std::move(test))), (Json{{"ok", true}, {"running", true}}));
        ASSERT_EQ(blackholes(), allFour) << "laid under the core's routes";
        awaitLog("ruvo: started");
    }

    // What the daemon does when it is told of a child's exit.
    void look() {
        // The look is posted to the queue. The queue runs its items in order, so an empty item
        // that has been waited for means that the look before it is done.
        runtime->coreMayHaveEnded();
        runtime->queue.sync([] {});
    }

    Json ping() { return call({{"action", "ping"}}); }

    // What a whole hold looks like from outside and inside: no core, all four blackholes, the
    // owner kept, the DNS still taken over. `seconds` counts on the test's clock from the moment
    // the runtime found the core dead.
    void expectHeld(int seconds = 0) {
        const Json reply = ping();
        EXPECT_EQ(reply["running"], false);
        EXPECT_EQ(reply["switchProtection"], true);
        EXPECT_EQ(reply["failClosed"], true);
        EXPECT_EQ(reply["heldSeconds"], seconds);
        EXPECT_EQ(blackholes(), allFour);
        EXPECT_FALSE(runtime->process);
        EXPECT_TRUE(runtime->owner.is(mara));
        EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"})) << "the takeover stays";
    }
};

INSTANTIATE_TEST_SUITE_P(EitherCore, FailClosedTest, ::testing::Values(Core::real, Core::fake), coreName);

TEST_P(FailClosedTest, WhileTheCoreRunsTheBlackholesLieUnderItsRoutes) {
    startArmed();
    // The blackholes lie in the kernel, yet "switchProtection" is false: under a running core's
    // routes they hold no traffic. "failClosed" alone says that they are armed. The whole reply is
    // compared, so heldSeconds must be absent.
    EXPECT_EQ(ping(), (Json{{"ok", true},
                            {"running", true},
                            {"diagnostics", true},
                            {"configVersion", 8},
                            {"logLifecycleVersion", 2},
                            {"switchProtection", false},
                            {"failClosed", true}}));
    EXPECT_EQ(call({{"action", "tun-device"}}), (Json{{"ok", true}, {"device", "utun3"}}));
}

// It does not matter how the end came: an outsider's SIGTERM and an exit with a status lead to the
// same hold as a crash. The core that exits by itself waits 200 ms, so that startArmed() still
// finds it running.
TEST_P(FailClosedTest, ACoreThatEndsOnItsOwnIsHeld) {
    const struct {
        const char* name;
        Json test;
        int signal;  // 0: the core exits by itself
    } endings[] = {
        {"killed", {}, SIGKILL},
        {"a segmentation fault", {}, SIGSEGV},
        {"terminated by someone else", {}, SIGTERM},
        {"an exit of its own", {{"exit", 3}, {"exit-after-ms", 200}}, 0},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        startArmed(ending.test);
        if (ending.signal)
            endCore(ending.signal);
        else
            awaitEnd();
        look();
        expectHeld();
        clock += 7s;
        EXPECT_EQ(ping()["heldSeconds"], 7);
        EXPECT_THAT(call({{"action", "logs"}})["logs"].get<std::string>(),
                    HasSubstr(ending.signal ? "ruvo: started" : "ruvo: exiting with status 3"))
            << "the dead core's output, up to its end";
        EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
        EXPECT_TRUE(blackholes().empty());
    }
}

// Holding resets the process object, so it must wait until the child has gone as well. Between the
// two deaths a look leaves things as they are: the service says "running" and no protection in
// force.
TEST_P(FailClosedTest, ACoreIsHeldOnlyOnceAllItStartedHaveEnded) {
    startArmed({{"stubborn-children", 1}});
    awaitLog("ruvo: child ");
    const pid_t child = logged("child").at(0);
    const pid_t leader = runtime->process->processIdentifier();
    signalProcess(leader, SIGKILL);
    ASSERT_TRUE(ended(leader)) << "the core itself has ended";
    look();
    EXPECT_EQ(ping()["running"], true) << "its child still runs";
    EXPECT_EQ(ping()["switchProtection"], false);
    signalProcess(child, SIGKILL);
    awaitEnd();
    look();
    expectHeld();
}

TEST_P(FailClosedTest, EachWayOutReleasesTheHoldAsAfterASwitch) {
    // `leave` is how the user gets out of the hold; the other members are what must be left
    // afterwards. Only a new fail-closed core keeps the blackholes, then as a precaution under its
    // routes.
    const struct {
        const char* name;
        std::function<void()> leave;
        std::set<std::string> blackholes;
        bool owned;
        testing::Servers servers;
    } ways[] = {
        {"a new start, then finish-switch",
         [&] {
             ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
             EXPECT_EQ(ping()["switchProtection"], true) << "until the new core has taken over";
             ASSERT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
         },
         {},
         true,
         {"1.1.1.1", "8.8.8.8"}},
        {"a new fail-closed start, then finish-switch",
         [&] {
             ASSERT_EQ(start(tunConfig())["ok"], true);
             ASSERT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
             EXPECT_EQ(ping()["switchProtection"], false);
             EXPECT_EQ(ping()["failClosed"], true);
         },
         allFour,
         true,
         {"1.1.1.1", "8.8.8.8"}},
        {"finish-switch-local",
         [&] {
             ASSERT_EQ(call({{"action", "finish-switch-local"}}), (Json{{"ok", true}}));
         },
         {},
         false,
         {"9.9.9.9"}},
        {"stop",
         [&] {
             ASSERT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
         },
         {},
         false,
         {"9.9.9.9"}},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        startArmed();
        endCore(SIGKILL);
        look();
        expectHeld();
        way.leave();
        EXPECT_EQ(blackholes(), way.blackholes);
        EXPECT_EQ(runtime->owner.is(mara), way.owned);
        EXPECT_EQ(tools.services["Wi-Fi"], way.servers);
        EXPECT_FALSE(ping().contains("heldSeconds"));
        call({{"action", "stop"}});
    }
}

// Whatever ends the core on purpose wins over its end, even when the end
// is told afterwards, and leaves what it alone would leave.
TEST_P(FailClosedTest, WhatEndsTheCoreOnPurposeNeverHoldsIt) {
    // `end` ends the core and the look after it plays the late news of that exit. The news must
    // find nothing to hold, so the blackholes, the protection and the owner are those that the
    // ending itself leaves.
    const struct {
        const char* name;
        std::function<void()> end;
        std::set<std::string> blackholes;
        bool switchProtection;
        bool owned;
    } ends[] = {
        {"stop",
         [&] {
             call({{"action", "stop"}});
         },
         {},
         false,
         false},
        {"stop-for-switch",
         [&] {
             call({{"action", "stop-for-switch"}});
         },
         allFour, true, true},
        {"abort-start",
         [&] {
             call({{"action", "abort-start"}});
         },
         {},
         false,
         true},
        {"a start that replaces it", [&] { call(startRequest(plainConfig())); }, allFour, true, true},
        {"the watchdog",
         [&] {
             // 31 s without a heartbeat. While the core runs the armed blackholes are no hold, so
             // the tick releases them with the rest; TheHoldOutlastsTheWatchdogAndTheDaemon has
             // the opposite case, in which the core had died first.
             clock += Runtime::heartbeatTimeout + 1s;
             runtime->watchdogTick();
         },
         {},
         false,
         false},
        {"the daemon's shutdown", [&] { runtime->stop(); }, {}, false, false},
        {"a stop that races the core's end",
         [&] {
             // The core is dead but the runtime has not looked yet when the stop arrives. The stop
             // wins: the user asked for the end of the connection, and a hold now would cut her
             // off.
             endCore(SIGKILL);
             call({{"action", "stop"}});
         },
         {},
         false,
         false},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        startArmed();
        end.end();
        look();
        const Json reply = ping();
        EXPECT_FALSE(reply.contains("failClosed")) << reply;
        EXPECT_EQ(reply["switchProtection"], end.switchProtection);
        EXPECT_EQ(blackholes(), end.blackholes);
        EXPECT_EQ(runtime->owner.is(mara), end.owned);
        call({{"action", "stop"}});
        ASSERT_TRUE(blackholes().empty());
    }
}

TEST_P(FailClosedTest, AHeartbeatThatFindsTheCoreDeadHoldsIt) {
    startArmed();
    endCore(SIGKILL);
    EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", false}}));
    expectHeld();
    // The report of the exit comes after the heartbeat has dealt with it. The second look must
    // find the hold in place and change nothing.
    look();
    expectHeld();
}

TEST_P(FailClosedTest, TheHoldOutlastsTheWatchdogAndTheDaemon) {
    startArmed();
    endCore(SIGKILL);
    look();
    clock += Runtime::heartbeatTimeout + 1s;
    runtime->watchdogTick();
    EXPECT_EQ(ping()["failClosed"], true);
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_TRUE(runtime->owner.is(mara));
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));

    clock += 5s;
    make();  // a daemon that crashed and came back
    const Json reply = ping();
    EXPECT_EQ(reply["switchProtection"], true);
    EXPECT_EQ(reply["failClosed"], true) << "the journal tells why";
    // 31 s up to the watchdog's tick and 5 s more before the restart. The beginning comes from the
    // journal, so a daemon that has just started does not begin again at 0; the owner is read back
    // too, which is why omar is refused.
    EXPECT_EQ(reply["heldSeconds"], 36) << "since the core's end";
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_TRUE(runtime->owner.is(mara));
    EXPECT_EQ(call({{"action", "stop"}}, omar), failure("TUN is owned by another login session"));
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
    EXPECT_TRUE(blackholes().empty());
}

TEST_P(FailClosedTest, OnlyATUNStartThatAsksWithTrueIsFailClosed) {
    // "true" as text, 1 and null are not the boolean true, and a core without TUN has no traffic
    // to hold. These starts succeed as ordinary ones, and a death afterwards is cleaned up by the
    // next heartbeat.
    const struct {
        const char* name;
        Json config;
        Json failClosed;
    } starts[] = {
        {"false", tunConfig(), false},  {"a text", tunConfig(), "true"},      {"a number", tunConfig(), 1},
        {"null", tunConfig(), nullptr}, {"without TUN", plainConfig(), true},
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(start(s.config, s.failClosed), (Json{{"ok", true}, {"running", true}}));
        EXPECT_TRUE(blackholes().empty());
        EXPECT_FALSE(ping().contains("failClosed"));
        endCore(SIGKILL);
        look();
        EXPECT_TRUE(blackholes().empty());
        EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", false}}));
        EXPECT_FALSE(runtime->owner) << "cleaned up as before";
    }
}

TEST_P(FailClosedTest, ASwitchToAFailClosedCoreKeepsTheBlackholesOnceItTookOver) {
    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
    ASSERT_EQ(start(tunConfig())["ok"], true);
    EXPECT_EQ(ping()["switchProtection"], true);
    // finish-switch ends the switch but not the routes: the same four blackholes go on as the
    // fail-closed core's precaution. Removing them and laying them again would leave a gap in
    // which a death of the core lets traffic out.
    ASSERT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
    EXPECT_EQ(blackholes(), allFour);
    EXPECT_EQ(ping()["switchProtection"], false);
    endCore(SIGKILL);
    look();
    expectHeld();
}

TEST_P(FailClosedTest, AHoldThatCannotBeginIsAFailedStopForSwitch) {
    // Route commands that add now fail, but the start does not: the user gets her connection, and
    // the failure is told in the core's log, where startup-error finds it. When the core then dies
    // the hold fails as well, and the process object stays.
    routes.failingVerbs.insert("add");
    ASSERT_EQ(start(tunConfig()), (Json{{"ok", true}, {"running", true}})) << "the core runs all the same";
    EXPECT_TRUE(blackholes().empty());
    EXPECT_THAT(call({{"action", "startup-error"}})["error"].get<std::string>(),
                HasSubstr("the blackholes for a fail-closed end could not be laid"));
    endCore(SIGKILL);
    look();
    const Json reply = ping();
    EXPECT_EQ(reply["running"], false);
    EXPECT_EQ(reply["switchProtection"], false);
    EXPECT_TRUE(runtime->process) << "as after a stop-for-switch that failed";
    EXPECT_THAT(
        call({{"action", "startup-error"}})["error"].get<std::string>(),
        HasSubstr("traffic could not be held after the core ended: " + std::string(testing::routeCommandFailed)));
    routes.failingVerbs.clear();
}

// What the daemon says is what the kernel holds, and a hold is let go only
// by its owner.
TEST_P(FailClosedTest, AFailedLookStillHoldsAndAHeartbeatNeverReleasesIt) {
    // `spoil` damages the kernel's table, or a command, behind the runtime's back while the core
    // runs. `wholeAtOnce` tells whether the hold can repair that as it begins, or has to wait for
    // a later tick.
    const struct {
        const char* name;
        std::function<void()> spoil;  // done to the kernel while the core runs
        bool wholeAtOnce;             // the hold lays what is missing at once
    } looks[] = {
        {"a blackhole removed by someone", [&] { routes.routes.erase("128.0.0.0/1"); }, true},
        {"a look-up that fails once", [&] { routes.failingOnce["get"] = 1; }, true},
        {"a blackhole that cannot be laid again until later",
         [&] {
             routes.routes.erase("::/1");
             routes.refuseAdd.insert("::/1");
         },
         false},
    };
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        startArmed();
        look.spoil();
        endCore(SIGKILL);
        // Written with this-> because the loop's variable has the name of the method.
        this->look();
        EXPECT_EQ(call({{"action", "heartbeat"}}), (Json{{"ok", true}, {"running", false}}));
        clock += Runtime::heartbeatTimeout + 1s;
        runtime->watchdogTick();
        EXPECT_TRUE(runtime->owner.is(mara)) << "neither the heartbeat nor the watchdog let it go";
        EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
        // The heartbeat found the core dead and was itself a fresh one; 31 s later the tick takes
        // it for expired. The hold must survive that, so 31 is also the number of seconds it has
        // lasted.
        const int held = std::chrono::duration_cast<std::chrono::seconds>(Runtime::heartbeatTimeout + 1s).count();
        if (look.wholeAtOnce) {
            expectHeld(held);
        } else {
            // ::/1 cannot be laid, so three of the four are in. The ping then denies protection,
            // because half of IPv6 would pass, but the owner and the DNS are kept as in a whole
            // hold.
            EXPECT_EQ(blackholes(), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1", "8000::/1"}));
            const Json reply = ping();
            EXPECT_EQ(reply["switchProtection"], false) << "three of four hold nothing whole";
            EXPECT_FALSE(reply.contains("failClosed"));
            EXPECT_THAT(call({{"action", "startup-error"}})["error"].get<std::string>(),
                        HasSubstr("traffic is held, but not every blackhole could be laid again"));
            routes.refuseAdd.clear();
            // The tick calls lifecycle.retry(), which lays the missing route now that it is
            // accepted. The seconds still count from the core's end and not from the repair.
            runtime->watchdogTick();
            expectHeld(held);
        }
        EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));
        EXPECT_TRUE(blackholes().empty());
    }
}

TEST_P(FailClosedTest, ItsBlackholesAreInBeforeItsCoreRuns) {
    // Empty means that the hook never ran. The comparison with false then fails, so the test
    // cannot pass merely because no route was added.
    std::optional<bool> coreRanFirst;
    routes.hooksBefore["add 0.0.0.0/1"] = [&] { coreRanFirst = runtime->process != nullptr; };
    startArmed();
    EXPECT_EQ(coreRanFirst, false);
}

TEST_P(FailClosedTest, FinishSwitchStopsWaitingWhenTheCoreDies) {
    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
    ASSERT_EQ(start(tunConfig({{"exit", 3}, {"exit-after-ms", 300}}))["ok"], true);
    netstat = [](const std::string&) { return ChildResult{0, "", false}; };  // never taken over
    // The stand-in's exit comes in real time, the fake's on the test's clock.
    if (core == Core::real) {
        // Set in the running runtime, which has its own copy of the seams since make(). The real
        // core exits after 300 ms of real time while the bound below is on the test's clock, so
        // this sleep has to pass both.
        runtime->seams.sleep = [this](std::chrono::milliseconds pause) {
            std::this_thread::sleep_for(pause);
            clock += pause;
        };
    }
    const auto began = clock;
    EXPECT_EQ(call({{"action", "finish-switch"}}), failure("新内核尚未就绪，已保留 TUN 切换保护"));
    // The core dies after 300 ms and finish-switch looks every 100 ms, so it gives up soon after.
    // It must not wait out the 3 s for a takeover that a dead core cannot make.
    EXPECT_LT(clock - began, 1s) << "not the whole wait of 3 s";
    expectHeld();
}

// A Mac that restarted has none of the routes its journals list.
TEST_P(FailClosedTest, AfterARebootAHoldIsLaidAgainAndASwitchReleased) {
    startArmed();
    endCore(SIGKILL);
    look();
    // An empty table and another boot identifier together play the restart; the journals stay. The
    // identifier tells the runtime that the routes they list are gone from the kernel, rather than
    // still there from a daemon that crashed.
    routes.routes.clear();
    boot = "3F9C2A6E-boot-2";
    make();
    expectHeld();
    EXPECT_EQ(call({{"action", "ping"}}, omar), failure("TUN is owned by another login session"));
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}}));

    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);  // a switch, never finished
    // The same restart, but in the middle of a switch nobody finished. A hold is what its owner
    // asked for and is laid again; a switch lost its purpose with the cores, so its journals, the
    // DNS takeover and the ownership are all dropped.
    routes.routes.clear();
    boot = "3F9C2A6E-boot-3";
    make();
    EXPECT_TRUE(blackholes().empty());
    EXPECT_FALSE(itemExists(stateDirectory / "switch-routes.json"));
    EXPECT_FALSE(itemExists(stateDirectory / "switch-protection.json"));
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"}) << "the user's DNS is back";
    EXPECT_EQ(call({{"action", "ping"}}, omar)["switchProtection"], false) << "nobody owns the service";
}

// A journal that cannot be trusted holds whatever it may hold: no request
// may pass for having laid or lifted protection over it.
TEST_P(FailClosedTest, OverAnUnreadableJournalNeitherFinishSwitchPasses) {
    for (const bool failClosed : {false, true}) {
        SCOPED_TRACE(failClosed ? "fail-closed" : "plain");
        fs::create_directories(stateDirectory);
        // An opening brace alone cannot be read as a journal. The runtime cannot know which
        // blackholes it once listed, so a finish-switch must fail with an error that says so, for
        // an ordinary core as for a fail-closed one, and the ping must not claim protection.
        testing::writeFile(stateDirectory / "switch-routes.json", "{");
        make();
        ASSERT_EQ(start(tunConfig(), failClosed)["ok"], true);
        EXPECT_EQ(call({{"action", "finish-switch"}}), failure("TUN 切换保护恢复记录无效，请修复服务"));
        const Json reply = ping();
        EXPECT_EQ(reply["switchProtection"], false) << "no blackhole is in the kernel";
        EXPECT_FALSE(reply.contains("failClosed"));
        EXPECT_TRUE(blackholes().empty());
        runtime->stop(false);
        fs::remove(stateDirectory / "switch-routes.json");
    }
}

// A switch between TUN cores on one service whose takeover stands runs no
// DNS command: undoing it would ask the user's own resolver meanwhile.
TEST_P(TUNTest, ASwitchOnTheSameServiceKeepsTheDNSTakeover) {
    const struct {
        const char* name;
        std::function<void()> meanwhile;
        bool kept;
    } switches[] = {
        {"nothing changed", [] {}, true},
        {"the user set servers of their own",
         [&] {
             // Calls the fake networksetup directly, as the user would from outside the service.
             // The list of calls is emptied afterwards, so this one does not count as a command of
             // the switch.
             tools({"/usr/sbin/networksetup"}, {"-setdnsservers", "Wi-Fi", "9.9.9.9"});
         },
         false},
        {"another primary service", [&] { primaryID = "1C2D"; }, false},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(s.name);
        make();
        primaryID = "8A5F";
        tools.services = {{"Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {}}};
        ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
        s.meanwhile();
        tools.calls.clear();
        ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
        ASSERT_EQ(call({{"action", "finish-switch"}}), (Json{{"ok", true}, {"running", true}}));
        if (s.kept)
            EXPECT_THAT(tools.calls, IsEmpty());
        else
            EXPECT_THAT(tools.calls, Not(IsEmpty()));
        EXPECT_EQ(tools.services[primaryID == "8A5F" ? "Wi-Fi" : "Ethernet"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
        call({{"action", "stop"}});
        EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"}) << "the user's own, in every case";
    }
}

}  // namespace
}  // namespace velmorandi

namespace velmorandi {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::StartsWith;

// The record of the daemon's decisions: a line a decision, a request's only
// when it changed something or failed, no value of a configuration.
TEST_P(TUNTest, TheRecordTellsEachDecisionOnceAndNoSecret) {
    make();
    EXPECT_THAT(takeRecord(), ElementsAre("The service started: first what an earlier run left is looked at", "Found no switch protection in force",
                                          "Found no DNS takeover to give back"));

    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
    // Five requests that succeed and change nothing. They must leave no line, so three lines
    // remain for the start: the launch, the DNS takeover and the request itself.
    for (const char* quiet : {"ping", "heartbeat", "logs", "startup-error", "tun-device"}) call({{"action", quiet}});
    const auto started = takeRecord();
    ASSERT_EQ(started.size(), 3u) << ::testing::PrintToString(started);
    EXPECT_THAT(started[0], AllOf(StartsWith("Launched the core pid="), HasSubstr(" engine=ruvo tun=yes sha256="),
                                  HasSubstr(" uid=501")));
    EXPECT_EQ(started[1], "Took over the DNS servers of the primary network service service=Wi-Fi");
    EXPECT_EQ(started[2], "Request start done action=start uid=501 outcome=ok duration_ms=0");

    EXPECT_EQ(call({{"action", "ping"}}, omar)["ok"], false);
    EXPECT_THAT(takeRecord(), ElementsAre("Request ping failed action=ping uid=502 outcome=\"TUN is owned by another "
                                          "login session\" meaning=\"another user's connection holds the service; "
                                          "only they can control it until they disconnect\" duration_ms=0"));
    // The action's name carries the secret. The protocol does not know the name, so the record
    // writes (unknown) in its place and not what the client sent.
    EXPECT_EQ(call({{"action", "reboot " + secret}})["ok"], false);
    EXPECT_THAT(takeRecord(), ElementsAre(HasSubstr("Request (unknown) failed action=(unknown) uid=501")))
        << "what a client names is not repeated";

    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
    ASSERT_EQ(call({{"action", "finish-switch"}})["ok"], true);
    const auto switched = takeRecord();
    EXPECT_THAT(switched, Contains("Began switch protection why=\"start: a running TUN core is replaced\""));
    EXPECT_THAT(switched, Contains(AllOf(StartsWith("The core ended: the service stopped it pid="),
                                         HasSubstr(" requested=yes"))));
    EXPECT_THAT(switched, Contains("Ended switch protection why=\"finish-switch: the new core took over\""));

    // An ordinary core, so its death is recorded but holds nothing. The stop that follows finds
    // the same dead core and must not tell its end again.
    endCore(SIGKILL);
    runtime->coreMayHaveEnded();
    runtime->queue.sync([] {});
    EXPECT_THAT(takeRecord(), ElementsAre(AllOf(StartsWith("The core was ended by a signal that the service did not "
                                                           "send pid="),
                                                HasSubstr(" status=\"signal 9\""), HasSubstr(" requested=no"))));
    ASSERT_EQ(call({{"action", "stop"}})["ok"], true);
    EXPECT_THAT(takeRecord(), ElementsAre("Gave the network service its own DNS servers back service=Wi-Fi",
                                          "Request stop done action=stop uid=501 outcome=ok duration_ms=0"))
        << "the core's end is told once";
    // Searches everything written since the test began, the lines already taken included, for the
    // secret and for a key of the configuration.
    EXPECT_THAT(everRecorded, Not(HasSubstr(secret)));
    EXPECT_THAT(everRecorded, Not(HasSubstr("external-controller")));
}

// The core's end says who ended it, as far as the daemon can tell: the
// service, the core itself, or a signal the service did not send.
TEST_F(RuntimeTest, TheCoreEndSaysWhoEndedIt) {
    core = Core::fake;
    const struct {
        const char* name;
        Json test;
        int signal;  // sent from outside; 0: none
        // The asterisk stands for the pid, which is known only once the core has been launched. A
        // segmentation fault and an abort count as the core's own end; SIGKILL and SIGTERM count
        // as sent from outside, because the service did not send them.
        std::string line;
    } endings[] = {
        {"an exit of its own", {{"exit", 3}}, 0, "The core ended on its own pid=* status=\"exit 3\""},
        {"a fault of its own", {}, SIGSEGV, "The core ended on its own pid=* status=\"signal 11\""},
        {"an abort", {}, SIGABRT, "The core ended on its own pid=* status=\"signal 6\""},
        {"root's kill", {}, SIGKILL, "The core was ended by a signal that the service did not send pid=* status=\"signal 9\""},
        {"a SIGTERM from elsewhere", {}, SIGTERM,
         "The core was ended by a signal that the service did not send pid=* status=\"signal 15\""},
    };
    for (const auto& e : endings) {
        make();
        ASSERT_EQ(call(startRequest(plainConfig(e.test)))["ok"], true) << e.name;
        const pid_t pid = runtime->process->processIdentifier();
        if (e.signal) signalProcess(pid, e.signal);
        awaitEnd();
        // Drops the lines of the start-up and the start, so that the end of the core is the one
        // line left to compare.
        takeRecord();
        runtime->coreMayHaveEnded();
        runtime->queue.sync([] {});
        std::string expected = e.line;
        expected.replace(expected.find('*'), 1, std::to_string(pid));
        EXPECT_THAT(takeRecord(), ElementsAre(AllOf(StartsWith(expected), HasSubstr(" requested=no")))) << e.name;
    }
    make();
    ASSERT_EQ(call(startRequest(plainConfig()))["ok"], true);
    takeRecord();
    ASSERT_EQ(call({{"action", "stop"}})["ok"], true);
    EXPECT_THAT(takeRecord(), Contains(AllOf(StartsWith("The core ended: the service stopped it pid="),
                                             HasSubstr(" requested=yes"))));
}

// The owner's decisions reach the record however fast her app makes them;
// her refusals and the requests that changed nothing stay within her
// budget, in a table that other users cannot fill.
TEST_F(RuntimeTest, EveryDecisionOfTheOwnerIsKeptAndTheRestBudgeted) {
    core = Core::fake;
    make();
    takeRecord();
    // Other users fill every kind the budget follows.
    for (uid_t uid = 600; uid < 600 + 300; ++uid) call({{"action", "no-such-action"}}, uid);
    takeRecord();

    ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
    ASSERT_EQ(call({{"action", "finish-switch"}})["ok"], true);
    // With the start and finish before it this makes nine of each, but eight switches, since the
    // first start had no TUN core to replace. The stop at the end adds the ninth core that the
    // service ended.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(call(startRequest(tunConfig()))["ok"], true);
        ASSERT_EQ(call({{"action", "finish-switch"}})["ok"], true);
    }
    // Her failures are budgeted: 20 lines, then a count, in her own table.
    for (int i = 0; i < 100; ++i) call({{"action", "finish-switch-local"}});
    // Past the window of 10 s, so what the budget held back is summed up when the next line is
    // written.
    clock += 11s;
    ASSERT_EQ(call({{"action", "stop"}})["ok"], true);
    const auto lines = takeRecord();
    const auto count = [&](std::string_view start) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
    };
    EXPECT_EQ(count("Launched the core"), 9);
    EXPECT_EQ(count("Began switch protection"), 8);
    EXPECT_EQ(count("The core ended: the service stopped it"), 9);
    EXPECT_EQ(count("Kept the DNS takeover across the switch"), 8);
    EXPECT_EQ(count("Ended switch protection"), 8);
    EXPECT_EQ(count("Request start done"), 9);
    EXPECT_EQ(count("Request finish-switch done"), 9);
    EXPECT_EQ(count("Request stop done"), 1);
    // The first finish-switch ended no protection: it made no decision, and
    // took one of her 20 lines.
    EXPECT_EQ(count("Request finish-switch-local failed"), 19);
    // Of her 20 lines the first finish-switch took one, which leaves 19 for the failures. 100 - 19
    // = 81 are counted instead of written.
    EXPECT_THAT(lines, Contains("… and 81 more records of requests of uid 501 in the last 10 s"));
    EXPECT_EQ(count("…"), 2) << "hers, and the crowd's: " << ::testing::PrintToString(lines);
}

TEST_F(RuntimeTest, AFloodOfOneUsersRequestsCostsAFewLinesAndASummary) {
    core = Core::fake;
    make();
    primaryService = false;
    // The start fails at the DNS, but mara stays the owner. So omar's stops are refusals, a line
    // each until his budget is spent, while mara's own budget is untouched by them.
    ASSERT_EQ(call(startRequest(tunConfig())), failure("无法确定当前网络的 DNS 服务")) << "mara owns the service";
    takeRecord();
    for (int i = 0; i < 1000; ++i) call({{"action", "stop"}}, omar);
    EXPECT_EQ(takeRecord().size(), LogBudget::Limits{}.lines);
    call({{"action", "stop"}}, mara);
    EXPECT_EQ(takeRecord().size(), 1u) << "another user's lines are her own";

    clock += 10s;
    call({{"action", "stop"}}, mara);
    // 1000 requests less the 20 lines written give 980. The window ends at exactly 10 s, so the
    // summary comes with the next line, even though another user's request brings it.
    EXPECT_THAT(takeRecord(), Contains("… and 980 more records of requests of uid 502 in the last 10 s"));
}

TEST_F(RuntimeTest, StartUpTellsWhatTheRecoveryFound) {
    core = Core::fake;
    fs::create_directories(stateDirectory);
    tools.services["Wi-Fi"] = {"1.1.1.1", "8.8.8.8"};
    const std::string dnsJournal = R"({"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"]})";
    testing::writeFile(stateDirectory / "dns-recovery.json", dnsJournal);
    make();
    // The order is part of the check: the DNS record is tied to its service first, then protection
    // is looked for, and only when none is found is the DNS given back. With protection in force
    // the second list ends with the takeover kept.
    EXPECT_THAT(takeRecord(), ElementsAre("The service started: first what an earlier run left is looked at",
                                          "Tied the record of the DNS takeover to its network service's identifier",
                                          "Found no switch protection in force",
                                          "Gave the network service its own DNS servers back service=Wi-Fi"));

    ASSERT_EQ(call(startRequest(tunConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call({{"action", "stop-for-switch"}})["switchProtection"], true);
    // Puts the older form of the journal, without an identifier, over the one just written, so
    // that the second start-up has it to tie again.
    testing::writeFile(stateDirectory / "dns-recovery.json", dnsJournal);
    takeRecord();
    make();
    EXPECT_THAT(takeRecord(),
                ElementsAre("The service started: first what an earlier run left is looked at",
                            "Tied the record of the DNS takeover to its network service's identifier",
                            "Found switch protection in force from an earlier run: it stays until a request ends it "
                            "routes=4",
                            "Serving only the owner of the switch protection until it is let go uid=501",
                            "Kept the DNS takeover of an earlier run: switch protection is in force"));
}

// Launchd's stop of the service, on the fake core and the test's clock.
class ServiceStopTest : public RuntimeTest {
protected:
    // Set in the constructor, before the first make(). The stops are timed on the test's clock,
    // which a real process would not follow.
    ServiceStopTest() { core = Core::fake; }

    Json start(const Json& config, bool failClosed = false) {
        Json request = startRequest(config);
        if (failClosed) request["failClosed"] = true;
        return call(request);
    }

    // Runs `request` on the queue, as a connection's is, and stops the
    // service from this thread, as launchd's SIGTERM does, once the request
    // is in a wait: that wait goes on only once the stop has been told.
    // The request's reply, once the stop is done.
    Json stopDuring(const Json& request) {
        std::promise<void> inWait;
        bool told = false;
        waiting = [&] {
            // Only the first wait is held up: a promise can be set once, and a second set_value()
            // would throw. The thread then spins until stopService() has set serviceStopping, so
            // the wait goes on with the stop already told.
            if (std::exchange(told, true)) return;
            inWait.set_value();
            while (!runtime->serviceStopping) std::this_thread::yield();
        };
        std::string reply;
        runtime->queue.async([&] { reply = runtime->handle(request.dump(), mara); });
        // Returns once the request is waiting. A request that never waits would block the test
        // here, so the caller has to arrange for one that does.
        inWait.get_future().wait();
        // Nothing runs on the queue once this has returned, so `reply` is complete and can be read
        // from this thread. `waiting` refers to the locals of this call and is cleared before they
        // go.
        runtime->stopService();
        waiting = nullptr;
        return Json::parse(reply);
    }

    // Nothing of the service is left: the network is the user's again.
    void expectGivenBack() {
        EXPECT_TRUE(blackholes().empty());
        EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
        for (const char* journal : {"switch-routes.json", "switch-protection.json", "dns-recovery.json"})
            EXPECT_FALSE(fs::exists(stateDirectory / journal)) << journal;
        // Looks at every core the test launched, not just the last: a core that was replaced
        // during a switch must be gone as well, with its children.
        for (const auto& launched : cores.launched)
            EXPECT_FALSE(launched->running()) << "core " << launched->pid << " or a child of it";
        EXPECT_FALSE(runtime->process);
    }

    // Where the first of `lines` that begins with `text` is; -1: nowhere.
    static std::ptrdiff_t at(const std::vector<std::string>& lines, std::string_view text) {
        // The position lets a test compare the order of two lines; -1 for an absent line is less
        // than any position, so a comparison needs the earlier line to be known present.
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.starts_with(text); });
        return found == lines.end() ? -1 : found - lines.begin();
    }
};

TEST_F(ServiceStopTest, TheNetworkGoesBackBeforeTheCoreHasItsShortGrace) {
    const struct {
        const char* name;
        // `arrange` brings the service into the state the stop finds. `coreRunning` tells whether
        // there is a core left to end, and `killed` whether it ignores SIGTERM and uses up the
        // grace.
        std::function<void()> arrange;
        bool coreRunning;
        bool killed;
    } cases[] = {
        {"a switch to a core that ignores SIGTERM, and its child",
         [&] {
             ASSERT_EQ(start(tunConfig())["ok"], true);
             ASSERT_EQ(start(tunConfig({{"ignore-sigterm", true}, {"stubborn-children", 1}}))["ok"], true);
             ASSERT_EQ(blackholes(), allFour);
         },
         true, true},
        {"a fail-closed core",
         [&] {
             ASSERT_EQ(start(tunConfig(), true)["ok"], true);
             ASSERT_EQ(blackholes(), allFour);
         },
         true, false},
        {"a fail-closed hold",
         [&] {
             ASSERT_EQ(start(tunConfig(), true)["ok"], true);
             endCore(SIGKILL);
             ASSERT_EQ(call({{"action", "heartbeat"}})["running"], false);
             ASSERT_EQ(call({{"action", "ping"}})["failClosed"], true);
         },
         false, false},
        {"a TUN core stopped for a switch",
         [&] {
             ASSERT_EQ(start(tunConfig())["ok"], true);
             ASSERT_EQ(call({{"action", "stop-for-switch"}})["switchProtection"], true);
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        c.arrange();
        ASSERT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"}));
        takeRecord();
        const auto before = clock;
        runtime->stopService();
        // A core that obeys SIGTERM takes no time on the test's clock. One that does not is killed
        // after 500 ms, the service stop's own grace, instead of the 4 s of an ordinary stop.
        EXPECT_EQ(clock - before, c.killed ? Runtime::serviceStopGrace : 0ms) << "the core's grace, and no more";
        expectGivenBack();

        const auto lines = takeRecord();
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.front(), HasSubstr("The service stops"));
        EXPECT_THAT(lines.back(), HasSubstr("The service stopped took_ms="));
        const auto released = at(lines, "Ended switch protection why=\"the service stops");
        const auto dns = at(lines, "Gave the network service its own DNS servers back");
        const auto stopped = at(lines, "The core ended: the service stopped it");
        EXPECT_GE(released, 0) << ::testing::PrintToString(lines);
        // The record's order is the order of the work: blackholes released, DNS restored, and only
        // then the core ended. Were the core first, a daemon killed during the grace would leave
        // the network taken over.
        EXPECT_GT(dns, released);
        if (c.coreRunning) {
            EXPECT_GT(stopped, dns) << "the network before the core's grace";
        }
        EXPECT_EQ(at(lines, "Killed the core and everything it started") >= 0, c.killed);
    }
}

TEST_F(ServiceStopTest, AWaitUnderWayIsCutShort) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        Json request;
        Json reply;
        std::string wait;
        // How long the request and the stop took on the test's clock.
        std::chrono::milliseconds took;
    } cases[] = {
        {"finish-switch waiting for a takeover that never comes",
         [&] {
             ASSERT_EQ(start(tunConfig())["ok"], true);
             ASSERT_EQ(start(tunConfig())["ok"], true);
             netstat = [](const std::string&) { return ChildResult{0, "Routing tables\n", false}; };
         },
         {{"action", "finish-switch"}},
         failure("TUN 接管路由尚未完整建立，已保留切换保护"),
         "wait=\"finish-switch's wait for the takeover\"",
         100ms},
        {"a stop giving a core that ignores SIGTERM its grace",
         [&] { ASSERT_EQ(start(tunConfig({{"ignore-sigterm", true}}))["ok"], true); },
         {{"action", "stop"}},
         Json{{"ok", true}, {"running", false}},
         "wait=\"the core's exit\" waited_ms=500",
         Runtime::serviceStopGrace},
        {"a start replacing a core that ignores SIGTERM",
         [&] { ASSERT_EQ(start(plainConfig({{"ignore-sigterm", true}}))["ok"], true); },
         startRequest(plainConfig()),
         Json{{"ok", true}, {"running", true}},
         "wait=\"the core's exit\" waited_ms=500",
         Runtime::serviceStopGrace},
    };
    // The first row replaces `netstat` with tables that stay empty; the original is put back
    // before each row, so that the later ones start as usual.
    const auto complete = netstat;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        netstat = complete;
        make();
        c.arrange();
        takeRecord();
        sleeps.clear();
        const auto before = clock;
        EXPECT_EQ(stopDuring(c.request), c.reply);
        // finish-switch gives up after the 100 ms it was sleeping when the stop was told. The
        // other two rows wait for a core that ignores SIGTERM, and that wait shrinks from 4 s to
        // 500 ms. The core that the last row launches obeys SIGTERM, so stopping it adds nothing.
        EXPECT_EQ(clock - before, c.took) << "not the three seconds of the takeover, nor the four of a core's grace";
        // The wait for a fake core does not count as a sleep, so at most the one sleep of
        // finish-switch is here; a further one would mean that a wait went on after the stop was
        // told.
        EXPECT_LE(sleeps.size(), 1u);
        expectGivenBack();
        EXPECT_THAT(takeRecord(), Contains("Cut short a wait: the service stops " + c.wait));
    }
}

// Office, where Wi-Fi is taken over, and Home, whose service is also called
// "Wi-Fi": the daemon's record tells each decision about the takeover left
// in another location, running, at a start-up and on the return.
TEST_F(RuntimeTest, TheRecordTellsEachDecisionAboutATakeoverOfAnotherLocation) {
    core = Core::fake;
    // Both locations have a service named "Wi-Fi", with the identifiers 8A5F and 4E7B. By name
    // alone a takeover of Office could be given back to Home; the identifier and the location keep
    // them apart.
    testing::addLocation(preferences, tools, "OFFICE", "Office", {{"8A5F", "Wi-Fi"}, {"1C2D", "Ethernet"}});
    testing::addLocation(preferences, tools, "HOME", "Home", {{"4E7B", "Wi-Fi"}});
    tools.services["Wi-Fi"] = {"9.9.9.9"};
    tools.otherLocations["HOME"]["Wi-Fi"] = {"10.0.0.53"};
    // A change of location swaps the current services in the tools and names another primary
    // service, as one step.
    const auto toLocation = [this](const std::string& set, const std::string& primary) {
        tools.switchTo(set);
        primaryID = primary;
    };
    const auto tick = [this] {
        clock += Runtime::watchdogPeriod;
        runtime->watchdogTick();
    };
    make();
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), (Json{{"ok", true}, {"running", true}}));
    takeRecord();

    toLocation("HOME", "4E7B");
    tick();
    EXPECT_THAT(takeRecord(),
                ElementsAre("Kept aside the DNS takeover of a network service of another location, untouched: it is "
                            "given back once that location is current again service=Wi-Fi location=Office",
                            "Took over the DNS servers of the primary network service service=Wi-Fi"));
    EXPECT_EQ(tools.services["Wi-Fi"], (testing::Servers{"1.1.1.1", "8.8.8.8"})) << "Home's Wi-Fi";
    ASSERT_EQ(call({{"action", "stop"}})["ok"], true);
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"10.0.0.53"});
    takeRecord();

    // No core runs and there is no owner, yet this tick restores Office: giveBackKeptAside() comes
    // before the tick looks at the heartbeat and the core.
    toLocation("OFFICE", "8A5F");
    tick();
    EXPECT_THAT(takeRecord(), ElementsAre("Gave a network service its own DNS servers back: its location is current "
                                          "again service=Wi-Fi location=Office"))
        << "with no core running";
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});

    // Down at the switch: the relaunch keeps it aside; the user sets Office's
    // servers before the next start-up there.
    ASSERT_EQ(call(startRequest(plainConfig())), (Json{{"ok", true}, {"running", true}}));
    ASSERT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}}), (Json{{"ok", true}, {"running", true}}));
    // Stopping without release leaves the DNS taken over, as a daemon that went down would. The
    // move to Home happens while no runtime looks, so it is the next start-up that has to notice
    // and keep the takeover aside.
    runtime->stop(false);
    toLocation("HOME", "4E7B");
    takeRecord();
    make();
    EXPECT_THAT(takeRecord(), Contains("Kept aside the DNS takeover of a network service of another location, "
                                       "untouched: it is given back once that location is current again "
                                       "service=Wi-Fi location=Office"));
    toLocation("OFFICE", "8A5F");
    // These are neither the takeover's servers nor the recorded ones, so the user must have chosen
    // them. They are left alone, and the record kept aside is dropped all the same, or a later
    // return would look at it again.
    tools.services["Wi-Fi"] = {"5.5.5.5"};
    make();
    EXPECT_THAT(takeRecord(), Contains("Left the DNS servers of a network service whose location is current again as "
                                       "they are: they were changed since the takeover service=Wi-Fi "
                                       "location=Office"));
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"5.5.5.5"});
    EXPECT_FALSE(itemExists(stateDirectory / "dns-recovery-other-location-1.json"));
}

}  // namespace
}  // namespace velmorandi
