// The record of failures: each one the daemon goes on past is told with its
// outcome and code, and so is each failed route or DNS command.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "common/dns/dns_fakes.hpp"
#include "common/routes/route_fakes.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/testing/testing.hpp"
#include "service/core_fakes.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The requests, switches and arming in these tests are all made as this user, so none is refused
// as another session's.
constexpr uid_t loginUser = 501;
// What a takeover sets on a service. The journal that leaveTakeover writes lists the same two as
// owned.
const testing::Servers takeoverServers{"1.1.1.1", "8.8.8.8"};

// What the record says of a command that failed with `status`: the DNS
// runner's error.
std::string dnsFailure(int status) {
    // Only the code varies with the status: dnsFailure(6) ends in code=6. Tests give failures
    // different statuses to tell which one a line is about.
    return "outcome=\"系统 DNS 配置失败\" code=" + std::to_string(status);
}

// Makes a file immutable while the object lives, as chattr +i does: not
// even root may remove it. held() tells whether the filesystem allowed it.
class ImmutableFile {
public:
    explicit ImmutableFile(const fs::path& path) : file_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // Without an open file no flag is tried, and held_ turns true only once the flag is really
        // set.
        held_ = file_ && setImmutable(true);
    }
    // A copy's destructor would clear the flag while the other object still relies on it.
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    ~ImmutableFile() {
        // Runs when the test body ends, before the fixture's members are destroyed; a file still
        // immutable could not be removed with its directory.
        if (held_) setImmutable(false);
    }

    bool held() const { return held_; }

private:
    // Reads the flags first and changes one bit, so whatever else is set on the file stays. Linux
    // lets only a process with CAP_LINUX_IMMUTABLE change this bit, so lack of privilege gives
    // false just as lack of support does.
    bool setImmutable(bool immutable) {
        int flags = 0;
        if (::ioctl(file_.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(file_.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }

    FileDescriptor file_;
    bool held_ = false;
};

// A runtime over a fake routing table, fake DNS tools and a fake clock, in
// a temporary service directory beside a bundle that holds the stand-in
// core, checked against its pin; the fake core runs in its place.
class FailureRecordTest : public ::testing::Test {
protected:
    FailureRecordTest()
        : stateDirectory(directory / "service"),
          executable(directory / "Bundle" / "Contents" / "MacOS" / "velmorandi-tun-helper"),
          routes(stateDirectory / "switch-routes.json"),
          tools(stateDirectory / "dns-recovery.json") {
        // handleStart goes two levels up from the executable, to Contents, and looks for the core
        // under Resources/resources/cores by its engine name. The file must be there and match the
        // pin for ruvo, or no start succeeds.
        const fs::path core = directory / "Bundle" / "Contents" / "Resources" / "resources" / "cores" / "ruvo";
        fs::create_directories(executable.parent_path());
        fs::create_directories(core.parent_path());
        fs::copy_file(RUVO_CORE_PATH, core);
        tools.services = {{"Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {"192.168.50.1"}}};
        becomeChildSubreaper();
    }

    ~FailureRecordTest() override {
        // A test may end without having called make. The stop runs here because the fakes it calls
        // are still alive in the destructor's body.
        if (runtime) runtime->stop(false);
    }

    // Building a runtime also runs the start-up recovery, so journals and failures meant for it
    // must be in place before this call. Called again, it acts as a restart of the daemon: the old
    // runtime goes first, and the new one finds what is left in the state directory.
    Runtime& make() {
        runtime.reset();
        Runtime::Seams seams;
        seams.stateDirectory = stateDirectory;
        seams.executablePath = executable;
        // handleStart sets this owner on the state directory, which a test without root may do
        // only for its own user.
        seams.stateOwner = ::geteuid();
        seams.launchCore = [this](const ChildLaunch& launch) { return cores(launch); };
        seams.routeCommand = [this](const std::vector<std::string>& arguments) { return routes(arguments); };
        seams.dnsCommand = [this](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); };
        // Reads primaryID at each call, so a test moves the primary service just by assigning to
        // it.
        seams.dynamicStoreValue = [this](std::string_view key) -> std::optional<Json> {
            if (key != "State:/Network/Global/IPv4") return std::nullopt;
            return Json{{"PrimaryService", primaryID}};
        };
        // Ties identifiers to names: 8A5F is Wi-Fi and 1C2D is Ethernet.
        seams.preferencesValue = [](std::string_view key) -> std::optional<Json> {
            if (key != "NetworkServices") return std::nullopt;
            return Json{{"8A5F", {{"UserDefinedName", "Wi-Fi"}}}, {"1C2D", {{"UserDefinedName", "Ethernet"}}}};
        };
        seams.netstat = [](const std::vector<std::string>&) { return ChildResult{1, "", false}; };
        seams.homeDirectory = [this](uid_t uid) { return (directory / "Users" / std::to_string(uid)).string(); };
        // Time stands still unless the tests or fakes move it, and a sleep only adds its length to
        // the clock. That is why whole lines with duration_ms=0 can be expected.
        seams.now = [this] { return clock; };
        seams.bootIdentity = [] { return std::string("boot-1"); };
        seams.sleep = [this](std::chrono::milliseconds duration) { clock += duration; };
        // With no ticks of its own, the runtime retries exactly as often as a test calls tick.
        seams.watchdog = false;
        seams.systemLog = [this](LogLevel, std::string_view line) {
            // Lines can come from a thread other than the test's, so recorded is touched only
            // under this lock, here and in takeRecord.
            const std::lock_guard lock(recordLock);
            recorded.emplace_back(line);
        };
        runtime = std::make_unique<Runtime>(std::move(seams));
        return *runtime;
    }

    // Takes the path of a client's bytes, so a failure comes back as the reply's error member and
    // not as an exception. A runtime must have been made first.
    Json call(const Json& request) { return Json::parse(runtime->handle(request.dump(), loginUser)); }

    // The TUN switch is off, so the start itself takes over no DNS and lays no blackholes; a
    // takeover seen later comes from the test's own request.
    Json startPlainCore() {
        const Json config{
            {"external-controller", "127.0.0.1:9090"},
            {"secret", std::string(64, 'a')},
            {"mixed-port", 7890},
            {"bind-address", "127.0.0.1"},
            {"allow-lan", false},
            {"tun", {{"enable", false}}},
            {"proxies", Json::array({{{"name", "a"}, {"type", "http"}, {"server", "https://x.example/p"}}})}};
        return call({{"action", "start"}, {"engine", "ruvo"}, {"config", config.dump()}});
    }

    // Wi-Fi's DNS servers taken over, as a run that ended without giving
    // them back leaves them.
    void leaveTakeover() {
        fs::create_directories(stateDirectory);
        tools.services["Wi-Fi"] = takeoverServers;
        // Names the service but no identifier, so recovery first tries to tie the journal to one
        // and then restores from it.
        testing::writeFile(stateDirectory / "dns-recovery.json",
                           R"({"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"]})");
    }

    // The clock moves before the tick runs, so whatever the tick measures has aged by one period.
    void tick() {
        clock += Runtime::watchdogPeriod;
        runtime->watchdogTick();
    }

    // The record's lines so far, and forgets them.
    std::vector<std::string> takeRecord() {
        const std::lock_guard lock(recordLock);
        // Leaves an empty list behind. Calling this after the preparation lets a test match the
        // exact lines of the one step it looks at.
        return std::exchange(recorded, {});
    }

    // Commands count from 1: after 7 calls the next is number 8. The number is the key in failing
    // that picks the command to fail.
    int nextRouteCommand() const { return static_cast<int>(routes.calls.size()) + 1; }
    int nextDNSCommand() const { return static_cast<int>(tools.calls.size()) + 1; }

    testing::TemporaryDirectory directory;
    fs::path stateDirectory;
    fs::path executable;
    testing::FakeRoute routes;
    testing::FakeTools tools;
    std::string primaryID = "8A5F";
    Runtime::TimePoint clock = Runtime::TimePoint() + std::chrono::hours(1000);
    testing::FakeCores cores{routes, [this] { return clock; },
                             [this](std::chrono::milliseconds pass) { clock += pass; }};
    std::mutex recordLock;
    std::vector<std::string> recorded;
    // Declared last and so destroyed first, while the fakes, the clock, the lock and the list that
    // its seams use still exist.
    std::unique_ptr<Runtime> runtime;
};

TEST_F(FailureRecordTest, ADNSTakeoverThatCannotBeGivenBackStaysForTheNextStopAndEachFailureIsTold) {
    leaveTakeover();
    // Taken before make, since the recovery runs inside it: the next DNS command is the first of
    // the restore, and it fails with 5.
    tools.failing = {{nextDNSCommand(), 5}};
    make();
    EXPECT_THAT(takeRecord(),
                Contains("Could not give back the DNS takeover of an earlier run: its record stays for the next stop "
                         "outcome=\"系统 DNS 配置失败\" meaning=\"setting the system DNS failed\" code=5"));

    // Another status than the recovery's 5 proves that this line is about the stop's own attempt.
    tools.failing = {{nextDNSCommand(), 6}};
    EXPECT_EQ(call({{"action", "stop"}}), (Json{{"ok", true}, {"running", false}})) << "the stop goes on";
    EXPECT_THAT(
        takeRecord(),
        ElementsAre("Ignored a failure to give the DNS back: its record stays for the next stop " + dnsFailure(6),
                    "Request stop done action=stop uid=501 outcome=ok duration_ms=0"));
    // The failed restore left the takeover's servers in place, so the journal still describes the
    // service and can be used again.
    EXPECT_EQ(tools.services["Wi-Fi"], takeoverServers);

    // The failure was set for one command number only, so this stop carries out the same journal.
    EXPECT_EQ(call({{"action", "stop"}})["ok"], true);
    EXPECT_THAT(takeRecord(), ElementsAre("Gave the network service its own DNS servers back service=Wi-Fi",
                                          "Request stop done action=stop uid=501 outcome=ok duration_ms=0"));
    EXPECT_EQ(tools.services["Wi-Fi"], testing::Servers{"9.9.9.9"});
}

// The caches refill by themselves: a takeover whose flushes fail stands,
// and each flush that failed is told.
TEST_F(FailureRecordTest, FlushesOfTheDNSCachesThatFailAreToldAndTheTakeoverStands) {
    make();
    ASSERT_EQ(startPlainCore()["ok"], true);
    takeRecord();
    tools.flushesFail = true;
    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}})["ok"], true);
    const std::string ignored = "Ignored a failure to flush the DNS caches: they refill by themselves service=Wi-Fi "
                                "outcome=NSCocoaErrorDomain code=4";
    // The line comes twice because the takeover flushes twice and each failure is told by itself,
    // before the line of the takeover.
    EXPECT_THAT(takeRecord(),
                ElementsAre(ignored, ignored, "Took over the DNS servers of the primary network service service=Wi-Fi",
                            StartsWith("Request set-tun-dns done")));
    EXPECT_EQ(tools.services["Wi-Fi"], takeoverServers);
}

// A takeover that fails is undone at once; when that fails too, the record
// of the takeover stays for a later restore, and the line tells why.
TEST_F(FailureRecordTest, ATakeoverThatFailsAndCannotBeUndoneKeepsItsRecordAndIsTold) {
    make();
    ASSERT_EQ(startPlainCore()["ok"], true);
    takeRecord();
    tools.failingOnce = {{"networksetup -setdnsservers Wi-Fi 1.1.1.1", 4}};
    // The look-up is made to fail only now, just before the set command that fails with 4. Set up
    // sooner, the failure could be used up by an earlier look-up, and the undo would then succeed.
    tools.hooksBefore = {{"networksetup -setdnsservers Wi-Fi 1.1.1.1",
                          [this] { tools.failingOnce["networksetup -getdnsservers Wi-Fi"] = 5; }}};
    // The reply is about the takeover. The line below carries 5, the status of the undo, and not
    // the takeover's 4.
    EXPECT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}})["error"], "系统 DNS 配置失败");
    EXPECT_THAT(takeRecord(),
                Contains("Ignored a failure to give the DNS back after a takeover that failed: its record stays for a "
                         "later restore service=Wi-Fi " +
                         dnsFailure(5)));
    // The journal must outlive both failures, because a later restore learns the service and its
    // own servers from it.
    EXPECT_TRUE(fs::exists(stateDirectory / "dns-recovery.json"));
}

// The primary service moves to Ethernet, which networksetup does not know
// for a while: each tick's move fails until it does.
TEST_F(FailureRecordTest, AMoveOfTheDNSTakeoverThatFailsIsToldOnceUntilAMoveSucceeds) {
    make();
    ASSERT_EQ(startPlainCore()["ok"], true);
    ASSERT_EQ(call({{"action", "set-tun-dns"}, {"enabled", true}})["ok"], true);
    takeRecord();

    const std::string ignored =
        "Ignored a failure to move the DNS takeover to the primary network service: each tick tries again " +
        dnsFailure(4);
    primaryID = "1C2D";
    // Put aside so that the service can come back later with the servers it had.
    const testing::Servers ethernet = tools.services["Ethernet"];
    tools.services.erase("Ethernet");
    // The first tick gives Wi-Fi its servers back and then fails on Ethernet. The next two fail
    // alike and add nothing, so three ticks leave two lines.
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_THAT(takeRecord(), ElementsAre("Gave the network service its own DNS servers back service=Wi-Fi", ignored));
    // The core was started with its TUN switch off, so it was set-tun-dns that turned tunEnabled
    // on; a failed move must undo neither.
    EXPECT_TRUE(runtime->process && runtime->tunEnabled) << "the core keeps running";

    tools.services["Ethernet"] = ethernet;
    // This success also ends the silence about failed moves, which the last part of the test
    // relies on.
    tick();
    EXPECT_THAT(takeRecord(), ElementsAre("Took over the DNS servers of the primary network service service=Ethernet"));

    primaryID = "8A5F";
    // The very first command of the move back fails, so nothing is given back before it and the
    // failure is the only line.
    tools.failing = {{nextDNSCommand(), 4}};
    tick();
    EXPECT_THAT(takeRecord(), ElementsAre(ignored)) << "a failure after a move that succeeded is told again";
}

TEST_F(FailureRecordTest, AConfigurationFileLeftInTheServiceDirectoryThatStaysIsTold) {
    const fs::path left = stateDirectory / "config.json";
    fs::create_directories(stateDirectory);
    testing::writeFile(left, "{}");
    ImmutableFile pinned(left);
    // Without the flag the removal would succeed and there would be no line to look for, so the
    // test is skipped and not failed.
    if (!pinned.held()) GTEST_SKIP() << "the filesystem of the temporary directory has no immutable files";
    make();
    takeRecord();

    // handleStart catches the failed removal, notes it and goes on to the launch.
    EXPECT_EQ(startPlainCore(), (Json{{"ok", true}, {"running", true}})) << "the core starts all the same";
    EXPECT_THAT(takeRecord(), Contains("Ignored a failure to remove a configuration file left in the service "
                                       "directory: the core reads its configuration from standard input only "
                                       "outcome=NSCocoaErrorDomain code=256"));
}

TEST_F(FailureRecordTest, AConfigurationFileThatCanBeRemovedGoesWithoutALine) {
    // With no file there, nothing may be told either: handleStart asks whether the file exists
    // before it removes it. Each round makes a new runtime over the same directory.
    for (const bool left : {false, true}) {
        SCOPED_TRACE(left ? "a file left" : "none left");
        fs::create_directories(stateDirectory);
        if (left) testing::writeFile(stateDirectory / "config.json", "{}");
        make();
        ASSERT_EQ(startPlainCore()["ok"], true);
        EXPECT_FALSE(itemExists(stateDirectory / "config.json"));
        EXPECT_THAT(takeRecord(), Not(Contains(StartsWith("Ignored"))));
    }
}

// The code a failed route command exited with, in the line of the switch
// protection it failed.
TEST_F(FailureRecordTest, ARouteCommandThatFailsIsToldWithItsExitStatus) {
    // Shared by the rows whose line passes on the failed command's text; the last row has an
    // outcome of its own.
    const std::string commandFailed = "outcome=\"TUN 切换保护路由操作失败，已保留当前网络保护\"";
    // Serves both as the act that fails and as the preparation for rows that need protection in
    // force.
    const auto beginSwitch = [](Runtime& runtime) { runtime.lifecycle.beginSwitch(loginUser, "a test"); };
    // In each row, before prepares the state, then one route command fails while act runs. The
    // resulting line must start with line and end with the status of that command.
    const struct {
        const char* name;
        std::function<void(Runtime&)> before;
        int failingCommand;  // counted from the first after `before`
        std::function<void(Runtime&)> act;
        std::string line;  // up to the code
    } cases[] = {
        {"beginning a switch", [](Runtime&) {}, 5,  // the four look-ups, then the first add
         beginSwitch, "Could not begin switch protection why=\"a test\" " + commandFailed},
        {"laying the blackholes of a fail-closed core", [](Runtime&) {}, 5,
         [](Runtime& runtime) { runtime.lifecycle.arm(loginUser); },
         "Could not lay the blackholes under the fail-closed core's routes: its end tries again " + commandFailed},
        {"ending a switch", beginSwitch, 2,  // a look-up, then the first delete
         [this](Runtime&) {
             // Goes through a request, so the failed release ends in a failure reply here and not
             // in an exception.
             call({{"action", "stop"}});
         },
         "Could not end switch protection: it stays in force why=\"the connection stops\" " + commandFailed},
        {"laying again a blackhole the kernel lost",
         [&](Runtime& runtime) {
             beginSwitch(runtime);
             // The table loses one route behind the runtime's back while the journal still lists
             // it, which the next runtime finds at start-up.
             routes.routes.erase("::/1");
         },
         4,  // three look-ups, then the add of ::/1
         [this](Runtime&) { make(); },
         "Could not lay again every blackhole the journal lists: protection stays, and each tick tries again "
         "why=\"protection found at start-up\" outcome=\"TUN 切换保护路由不完整，未停止原连接\""},
    };
    // Raised before each use, so the four rows fail with 65, 66, 67 and 68 and none can pass on
    // another's status.
    int status = 64;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime goes before the directory and the table under it are replaced. With both
        // new, no row meets the journal or the routes of the one before.
        runtime.reset();
        fs::remove_all(stateDirectory);
        routes = testing::FakeRoute(stateDirectory / "switch-routes.json");
        make();
        c.before(*runtime);
        takeRecord();

        // Commands that make and before have run count too: after 10 of them the next is 11, and
        // the fifth from there is 11 + 5 - 1 = 15.
        routes.failing = {{nextRouteCommand() + c.failingCommand - 1, ++status}};
        try {
            c.act(*runtime);
        } catch (const Error&) {
            // What fails is the case: the record is what is looked at.
        }
        // Both ends must match on one and the same line, while other lines of the act may stand
        // beside it.
        EXPECT_THAT(takeRecord(), Contains(AllOf(StartsWith(c.line), EndsWith(" code=" + std::to_string(status)))));
    }
}

}  // namespace
}  // namespace velmorandi
