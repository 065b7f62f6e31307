/*
 * Runs launchctl and sim-launchd as child processes and checks their exit status, their output,
 * the processes seen in /proc and the files in a temporary state directory. Most tests bootstrap a
 * property list whose shell script appends its own process id to a file, so the count of ids tells
 * how often the job was started. Supervisors act after the command has returned, so wanted changes
 * are polled for with a time limit and unwanted ones are looked for after a pause. The fixture
 * boots its jobs out and waits for their locks before the directory goes.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/formats/json.hpp"
#include "platform/formats/property_list.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both program paths are macros that must be defined as string literals when this is compiled.
constexpr const char* launchctl = SIM_LAUNCHCTL;
constexpr const char* launchd = SIM_LAUNCHD;

// Waits up to `bound` (five seconds) for `condition`.
template <typename Condition>
bool eventually(Condition condition, Clock::duration bound = 5s) {
    // A steady clock keeps the limit right when the system time is changed during a test.
    const auto deadline = Clock::now() + bound;
    while (!condition()) {
        // The limit is looked at only after a failed check, so a condition that already holds
        // succeeds whatever the bound. A slow condition can overrun the bound, as it is never
        // interrupted.
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A file that does not exist yet gives an empty list, so tests can poll it before the job has
// written anything. Reading stops at the first word that is not a number.
std::vector<pid_t> pidsIn(const fs::path& file) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// Fields of /proc/PID/stat after the command name: state is the first.
std::vector<std::string> statFields(pid_t pid) {
    const std::string text = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last closing one is searched for. From "12 (sh) S 1 12 12" the fields are S, 1, 12 and 12:
    // state, parent, process group and session.
    const auto close = text.rfind(')');
    // Text without a parenthesis gives no fields, which gone() takes to mean that the process no
    // longer exists.
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// Gone, or a zombie left for whoever inherited it to reap.
bool gone(pid_t pid) {
    // The order matters: fields[0] may be read only once the list is known not to be empty.
    const auto fields = statFields(pid);
    return fields.empty() || fields[0] == "Z";
}

// Returns the whole line, key and tab included, or an empty string if the process or the key is
// not there. Keys are given with their colon so that a longer name with the same beginning cannot
// match.
std::string statusLine(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return line;
    return "";
}

// launchctl with its state in a temporary directory, and job scripts that
// record their process ids there. Every job is booted out at the end.
class Launchctl : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves out the test body, but TearDown still runs. It finds no plists then
        // and only unsets the variables.
        if (!testing::runningAsRoot()) GTEST_SKIP() << "launchctl acts for root only";
        ::setenv("SIM_LAUNCHD_DIR", (directory / "launchd").c_str(), 1);
        ::setenv("SIM_XPC_DIR", (directory / "xpc").c_str(), 1);
    }

    // Bootout returns before the job has exited: each one is waited for, so
    // that nothing outlives the test.
    void TearDown() override {
        // All bootouts are sent before any is waited for, so the jobs drain side by side. The
        // results are ignored because a test may have booted its job out already or never loaded
        // it.
        for (const auto& plist : plists_) run({"bootout", "system", plist.string()});
        for (const auto& plist : plists_) {
            // Works because job() names the plist after its label: the stem of
            // com.example.start.plist is com.example.start, as only the last extension is cut.
            const std::string label = plist.stem().string();
            // The limit is longer than the usual five seconds to give slow drains time. A job
            // still loaded after it does not fail the test.
            eventually([&] { return !loaded(label); }, 15s);
        }
        ::unsetenv("SIM_LAUNCHD_DIR");
        ::unsetenv("SIM_XPC_DIR");
    }

    // Whether the job's supervisor still holds its lock.
    bool loaded(const std::string& label) const {
        // Opened without O_CREAT, so that asking about a job that was never loaded does not leave
        // a lock file behind.
        const int fd = ::open((directory / "launchd" / (label + ".lock")).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        // The lock belongs to the open file, not to the process, so this attempt fails while a
        // supervisor holds it. If the lock is free, the probe takes it for a moment and gives it
        // back by closing.
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        return held;
    }

    // A property list for a job that runs `script` with /bin/sh.
    fs::path job(const std::string& label, const std::string& script, Json extra = Json::object()) {
        // The script runs directly under sh -c, so $$ in it is the process id of the job itself,
        // and a final exec keeps that id.
        Json plist{{"Label", label}, {"ProgramArguments", Json::array({"/bin/sh", "-c", script})}, {"RunAtLoad", true}};
        // Merged last, so a key in extra replaces a default of the same name.
        plist.update(extra);
        const fs::path path = directory / (label + ".plist");
        testing::writeFile(path, writeXMLPropertyList(plist));
        // Noted even if the test never bootstraps it, so a job that gets loaded by mistake is
        // booted out too.
        plists_.push_back(path);
        return path;
    }

    // The output includes standard error, where launchctl writes its failures and its usage line.
    ChildResult run(const std::vector<std::string>& arguments) { return runChild(launchctl, arguments); }

    std::string file(std::string_view name) const { return (directory / name).string(); }

    // Destroyed after TearDown has run, so the plists and lock files are still there while the
    // jobs are booted out.
    testing::TemporaryDirectory directory;

private:
    // Each path that job() has handed out in this test, for TearDown to boot out.
    std::vector<fs::path> plists_;
};

TEST_F(Launchctl, BootstrapStartsTheJobAsRootInASessionOfItsOwnAndDetached) {
    ::setenv("SIM_CARRIED", "yes", 1);
    ::setenv("NOT_CARRIED", "no", 1);
    // The id is written by the shell and then kept by exec, so the sleep that replaces the shell
    // can be found under it.
    const fs::path plist = job("com.example.start", "echo started; echo $$ >> " + file("runs") + "; exec sleep 1000",
                               {{"EnvironmentVariables", {{"JOB_SETTING", "set"}}}});
    ::umask(077);
    // runChild reads the output to its end: a supervisor that kept the pipe
    // open would hang the test here.
    const ChildResult result = run({"bootstrap", "system", plist.string()});
    ::umask(022);
    ::unsetenv("SIM_CARRIED");
    ::unsetenv("NOT_CARRIED");
    // Checked only after the umask and the variables are put back: a failed ASSERT leaves the
    // function at once and would carry them into later tests.
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");

    ASSERT_TRUE(eventually([&] { return pidsIn(file("runs")).size() == 1; }));
    const pid_t pid = pidsIn(file("runs"))[0];
    // The shell writes its id before it calls exec. Waiting for the new name makes sure that the
    // reads below see the sleep and not the shell halfway.
    ASSERT_TRUE(eventually([&] { return statusLine(pid, "Name:").find("sleep") != std::string::npos; }));
    const auto fields = statFields(pid);
    // Guards the indexes below: fields 2 and 3 are the process group and the session.
    ASSERT_GE(fields.size(), 4u);
    // A group id and a session id equal to the process id mean that the job leads both, so it
    // shares neither with launchctl or the test.
    EXPECT_EQ(fields[2], std::to_string(pid)) << "process group";
    EXPECT_EQ(fields[3], std::to_string(pid)) << "session";
    // Seven characters cover "Uid:", a tab, the real user id 0 and the tab after it, so an id that
    // merely starts with 0 cannot pass.
    EXPECT_EQ(statusLine(pid, "Uid:").substr(0, 7), "Uid:\t0\t");
    // launchctl was run under umask 077, so 0022 shows that the job is given a mask of its own
    // instead of inheriting the caller's.
    EXPECT_EQ(statusLine(pid, "Umask:"), "Umask:\t0022");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");

    std::string environment = testing::readFile("/proc/" + std::to_string(pid) + "/environ");
    // Entries in environ end with a NUL byte. As newlines they are readable in a failure message,
    // and a search that ends in a newline matches the whole value, not just its beginning.
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(environment.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("JOB_SETTING=set\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("SIM_CARRIED=yes\n"), std::string::npos) << environment;
    // Searched for without a value, so the variable must be absent altogether and not merely
    // changed.
    EXPECT_EQ(environment.find("NOT_CARRIED"), std::string::npos) << environment;

    // What the job prints goes to the log named after its label. It is polled because the job runs
    // independently of this test.
    EXPECT_TRUE(eventually([&] {
        return testing::readFile(directory / "launchd/com.example.start.log").find("started\n") != std::string::npos;
    }));
    const Json state = readJSON(testing::readFile(directory / "launchd/com.example.start.json"));
    EXPECT_EQ(state["pid"], pid);
    EXPECT_EQ(state["launches"], 1);
}

// The simulated Mac starts the daemon under a Mac's thread stacks this way;
// a limit that cannot be read starts nothing rather than the job without it.
TEST_F(Launchctl, StartsTheJobUnderTheStackLimitItIsGiven) {
    // The setting is passed on in the same unit that ulimit -s reports, so 512 comes back as 512.
    // The last two cases are a text that is no number and a zero, and both must keep the job from
    // starting.
    const struct {
        const char* setting;
        const char* reported;  // by `ulimit -s` in the job; null: not started
    } cases[] = {
        {"512", "512\n"}, {"unlimited", "unlimited\n"}, {"20000", "20000\n"}, {"half a meg", nullptr}, {"0", nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has its own label because the earlier jobs stay loaded until TearDown, and a
        // second bootstrap of one label would fail.
        const std::string label = "com.example.stack" + std::to_string(n++);
        ::setenv("SIM_JOB_STACK_LIMIT", c.setting, 1);
        const fs::path plist = job(label, "ulimit -s > " + file(label) + "; exec sleep 1000");
        const ChildResult result = run({"bootstrap", "system", plist.string()});
        ::unsetenv("SIM_JOB_STACK_LIMIT");
        // Bootstrap succeeds for the bad settings as well: the job fails to start later, in the
        // supervisor, and only its log tells.
        ASSERT_EQ(result.status, 0) << result.output;
        const fs::path log = directory / "launchd" / (label + ".log");
        if (c.reported) {
            // The whole content is compared, newline included, so a file that the shell has
            // created but not yet filled is simply polled again.
            EXPECT_TRUE(eventually([&] { return testing::readFile(file(label)) == c.reported; })) << c.setting;
        } else {
            EXPECT_TRUE(eventually([&] {
                return testing::readFile(log).find("cannot start /bin/sh: Invalid argument") != std::string::npos;
            })) << c.setting;
            // Looked at after the log has reported the failure, so the missing file means that the
            // script did not run, not that it is late.
            EXPECT_FALSE(fs::exists(file(label))) << c.setting;
        }
    }
}

TEST_F(Launchctl, RelaunchesAKeptAliveJobThrottledAndKillsWhatIsLeftOfItsGroup) {
    // Every run leaves a sleep in the background and exits after 0.2 s. The child's id is written
    // before the run's own, so once a run is counted its child is on file too.
    const fs::path plist = job("com.example.relaunch",
                               "sleep 1000 & echo $! >> " + file("children") + "; echo $$ >> " + file("runs") +
                                   "; sleep 0.2; exit 3",
                               {{"KeepAlive", true}, {"ThrottleInterval", 1}});
    ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);

    ASSERT_TRUE(eventually([&] { return pidsIn(file("runs")).size() == 1; }));
    // Taken when the id is seen, a little after the real start, so the gap measured below can be
    // slightly shorter than the throttle interval. That is why 900 ms is accepted for 1 s.
    const auto firstSeen = Clock::now();
    ASSERT_TRUE(eventually([&] { return pidsIn(file("runs")).size() == 2; }));
    EXPECT_GE(Clock::now() - firstSeen, 900ms) << "relaunched without throttling";

    // Runs append to the file, so the first entry is the first run's child even if later runs have
    // added theirs.
    const auto children = pidsIn(file("children"));
    ASSERT_GE(children.size(), 1u);
    EXPECT_TRUE(eventually([&] { return gone(children[0]); })) << "leftover of the first run still alive";

    // The supervisor records a launch just after it happens.
    EXPECT_TRUE(eventually([&] {
        // An Error while the state is read or parsed counts as not yet, so polling goes on instead
        // of the test ending.
        try {
            const Json state = readJSON(testing::readFile(directory / "launchd/com.example.relaunch.json"));
            // At least two and not exactly two, because the job keeps ending and being started
            // again while this polls.
            return state["launches"].get<int>() >= 2;
        } catch (const Error&) {
            return false;
        }
    }));
}

// launchd's 10 s unless the plist says otherwise, and the simulated Mac's
// test setting over both. Each job exits 0.2 s after its first start.
TEST_F(Launchctl, ThrottleIntervalIsTenSecondsThePlistsOrTheTestSettings) {
    const struct {
        const char* name;
        Json extra;
        const char* setting;  // the state directory's throttle-interval; null: none
        // Limits for the time between the first and the second start. A case with a note never
        // reads them, so the first case can leave the latest at 0.
        std::chrono::milliseconds earliest, latest;
        const char* noted;  // the supervisor's note of the wait; null: none
    } cases[] = {
        {"a Mac's default", {{"KeepAlive", true}}, nullptr, 9500ms, 0ms, "starting it again in 10 s (throttled)"},
        {"the plist's", {{"KeepAlive", true}, {"ThrottleInterval", 2}}, nullptr, 1800ms, 4s, nullptr},
        {"the test setting's", {{"KeepAlive", true}, {"ThrottleInterval", 30}}, "0.5\n", 400ms, 1500ms, nullptr},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In place before the bootstrap, so that it holds for this job from its first start.
        if (c.setting) testing::writeFile(directory / "launchd/throttle-interval", c.setting);
        const std::string label = "com.example.throttle" + std::to_string(index);
        const std::string runs = file("runs" + std::to_string(index++));
        // The first run finds no .once file, creates it and exits after 0.2 s. The second finds it
        // and turns into a long sleep, so a working relaunch gives exactly two ids.
        const fs::path plist =
            job(label, "echo $$ >> " + runs + "; test -e " + runs + ".once && exec sleep 1000; touch " + runs +
                           ".once; sleep 0.2; exit 0",
                c.extra);
        ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
        ASSERT_TRUE(eventually([&] { return pidsIn(runs).size() == 1; }));
        const auto firstSeen = Clock::now();
        const fs::path log = directory / "launchd" / (label + ".log");
        if (c.noted) {
            // Not waited for: that the note names 10 s is enough.
            EXPECT_TRUE(eventually([&] { return testing::readFile(log).find(c.noted) != std::string::npos; }))
                << testing::readFile(log);
            // The job has ended and its wait has been noted, yet it must not have been started
            // again.
            EXPECT_EQ(pidsIn(runs).size(), 1u);
            // Leaves out the removal of the setting at the end of the loop, which is fine for a
            // case that sets none.
            continue;
        }
        ASSERT_TRUE(eventually([&] { return pidsIn(runs).size() == 2; })) << testing::readFile(log);
        // The 200 ms of slack covers the delay before the first id was seen: an interval of 2 s
        // has to show a gap of at least 1800 - 200 = 1600 ms.
        EXPECT_GE(Clock::now() - firstSeen, c.earliest - 200ms);
        // For the third case this is what proves the precedence: 1.5 s is far below the 30 s in
        // its plist, so the 0.5 s setting must have won.
        EXPECT_LT(Clock::now() - firstSeen, c.latest);
        // Removed so that the setting cannot reach a case added after this one.
        fs::remove(directory / "launchd/throttle-interval");
    }
}

// Each job ends so on its first run only; a relaunched one stays up.
TEST_F(Launchctl, KeepAliveDecidesWhetherAnEndedJobComesBackByItself) {
    // The endings cover a clean exit, a failing exit, a kill and a crash signal. SIGSEGV counts as
    // a crash but SIGKILL does not, while for SuccessfulExit a killed job counts as not
    // successful.
    const struct {
        const char* name;
        Json keepAlive;  // null: left out
        const char* ending;
        bool relaunched;
    } cases[] = {
        {"left out, exit 3", nullptr, "exit 3", false},
        {"false, killed", false, "kill -KILL $$", false},
        {"true, exit 0", true, "exit 0", true},
        {"unless it succeeded, exit 0", {{"SuccessfulExit", false}}, "exit 0", false},
        {"unless it succeeded, exit 3", {{"SuccessfulExit", false}}, "exit 3", true},
        {"unless it succeeded, killed", {{"SuccessfulExit", false}}, "kill -KILL $$", true},
        {"if it succeeded, exit 0", {{"SuccessfulExit", true}}, "exit 0", true},
        {"if it succeeded, exit 3", {{"SuccessfulExit", true}}, "exit 3", false},
        {"after a crash, segmentation fault", {{"Crashed", true}}, "kill -SEGV $$", true},
        {"after a crash, killed", {{"Crashed", true}}, "kill -KILL $$", false},
        {"after a crash, exit 3", {{"Crashed", true}}, "exit 3", false},
        {"unless it crashed, exit 3", {{"Crashed", false}}, "exit 3", true},
    };
    fs::create_directories(directory / "launchd");
    // With no throttle a wanted relaunch comes at once. Under the default of 10 s it would miss
    // the five seconds that eventually() allows.
    testing::writeFile(directory / "launchd/throttle-interval", "0");
    std::vector<std::pair<std::string, bool>> expected;
    int index = 0;
    // All jobs are loaded first and judged together afterwards, so the pause for those that must
    // stay down is spent once and not per case.
    for (const auto& c : cases) {
        const std::string runs = file("runs" + std::to_string(index));
        Json extra = Json::object();
        // A null leaves the key out of the plist altogether, which is a different case from
        // KeepAlive set to false.
        if (!c.keepAlive.is_null()) extra["KeepAlive"] = c.keepAlive;
        const fs::path plist =
            job("com.example.keepalive" + std::to_string(index++),
                "echo $$ >> " + runs + "; test -e " + runs + ".once && exec sleep 1000; touch " + runs + ".once; " +
                    c.ending,
                extra);
        ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0) << c.name;
        // Added in the order of the cases, so one index serves both lists below.
        expected.emplace_back(runs, c.relaunched);
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& runs = expected[i].first;
        if (expected[i].second) {
            EXPECT_TRUE(eventually([&] { return pidsIn(runs).size() == 2; })) << cases[i].name;
        }
    }
    // Time for a job that should have stayed down to show up, or for a relaunched one to start a
    // third time. The exact counts below catch both.
    std::this_thread::sleep_for(500ms);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(pidsIn(expected[i].first).size(), expected[i].second ? 2u : 1u) << cases[i].name;
}

// While a job with Mach services is down, its supervisor listens at each
// service's socket; the first connection there starts the job (throttled)
// and is closed unanswered, the job binding a socket of its own.
TEST_F(Launchctl, AConnectionToAMachServiceStartsAJobThatIsDown) {
    const std::string runs = file("runs");
    // Without KeepAlive the job stays down after its first run, which exits at once. A second id
    // can then only come from the connection made below.
    const fs::path plist = job("com.example.demand",
                               "echo $$ >> " + runs + "; test -e " + runs + ".once && exec sleep 1000; touch " + runs +
                                   ".once; exit 0",
                               {{"MachServices", {{"com.example.demand", true}, {"com.example.off", false}}},
                                {"ThrottleInterval", 1}});
    ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
    ASSERT_TRUE(eventually([&] { return pidsIn(runs).size() == 1; }));
    const auto firstSeen = Clock::now();
    const fs::path socket = directory / "xpc/com.example.demand";
    // The supervisor begins to listen once the job is down, so the socket's appearance also tells
    // that the first run has ended.
    ASSERT_TRUE(eventually([&] { return fs::is_socket(socket); }));
    // Connecting to a Unix socket needs write permission on it, so 0666 lets every user ask for
    // the service.
    EXPECT_EQ(fs::status(socket).permissions(), fs::perms(0666));
    // A service whose value is false gets no socket.
    EXPECT_FALSE(fs::exists(directory / "xpc/com.example.off"));
    // Others can reach the sockets through the directory, but only its owner can add or replace
    // one.
    EXPECT_EQ(fs::status(directory / "xpc").permissions(), fs::perms(0755));

    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Limits the read below to five seconds, so a connection that is held open cannot hang the
    // test.
    const timeval bound{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path field is a small fixed array. An overlong path is cut rather than written past the
    // end, and the connect then fails.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    char byte = 0;
    // A closed connection gives 0, and a reset or a timeout gives -1. Only a byte actually
    // received counts as an answer.
    EXPECT_LE(::read(client, &byte, 1), 0) << "the first connection was answered";
    ::close(client);
    EXPECT_TRUE(eventually([&] { return pidsIn(runs).size() == 2; }));
    // Measured from the first start: the connection came well within the 1 s interval, so the
    // launch had to wait for the rest of it.
    EXPECT_GE(Clock::now() - firstSeen, 900ms) << "started on demand without throttling";
    // This job never binds a socket itself, so a file still here could only be the supervisor's.
    EXPECT_FALSE(fs::exists(socket)) << "the demand socket outlived the launch";

    // Down again with no demand: it stays down. Booted out: nothing is left
    // listening.
    ::kill(pidsIn(runs)[1], SIGTERM);
    // The second run is a plain sleep, which SIGTERM ends. The socket coming back shows that the
    // supervisor has noticed and is waiting for demand again.
    ASSERT_TRUE(eventually([&] { return fs::is_socket(socket); }));
    // Longer than the 1 s throttle, so a relaunch that was merely delayed would be seen.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(pidsIn(runs).size(), 2u) << "started again with no demand";
    ASSERT_EQ(run({"bootout", "system", plist.string()}).status, 0);
    // Polled because bootout returns before the supervisor has finished cleaning up.
    EXPECT_TRUE(eventually([&] { return !fs::exists(socket); }));
    EXPECT_EQ(pidsIn(runs).size(), 2u);
}

// A listener of the service's own (its lock held) is never replaced.
TEST_F(Launchctl, ADemandSocketNeverReplacesALiveListener) {
    fs::create_directories(directory / "xpc");
    fs::permissions(directory / "xpc", fs::perms(0755));
    // Held by the test until the end, as a running service would hold it. The supervisor must find
    // it taken and leave the name alone.
    const int lock = ::open((directory / "xpc/com.example.taken.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // A plain file takes the socket's place, so that its text can show afterwards whether it was
    // replaced.
    testing::writeFile(directory / "xpc/com.example.taken", "a listener's socket");
    // The job exits at once, which brings the supervisor to the point where it would listen for
    // the service.
    const fs::path plist = job("com.example.taken", "exit 0", {{"MachServices", {{"com.example.taken", true}}}});
    ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
    const fs::path log = directory / "launchd/com.example.taken.log";
    // Waiting for this message makes the next check meaningful: the supervisor has by then come to
    // the name and turned away from it.
    EXPECT_TRUE(eventually([&] { return testing::readFile(log).find("its socket is in use") != std::string::npos; }));
    EXPECT_EQ(testing::readFile(directory / "xpc/com.example.taken"), "a listener's socket");
    ::close(lock);
}

TEST_F(Launchctl, AbandonedProcessGroupOutlivesTheJob) {
    // The script ends right after starting its child, so the child is all that is left of the
    // group.
    const fs::path plist =
        job("com.example.abandon", "sleep 1000 & echo $! >> " + file("children") + "; echo $$ >> " + file("runs"),
            {{"AbandonProcessGroup", true}, {"KeepAlive", true}, {"ThrottleInterval", 1}});
    ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
    // A second start means that the supervisor is done with the first run, so any clearing of its
    // group would have happened by now.
    ASSERT_TRUE(eventually([&] { return pidsIn(file("runs")).size() == 2; }));
    const auto children = pidsIn(file("children"));
    ASSERT_GE(children.size(), 1u);
    EXPECT_FALSE(gone(children[0]));
    // The supervisor leaves these processes alone, so the test has to end them. The file is read
    // again because further runs may have added children.
    for (pid_t child : pidsIn(file("children"))) ::kill(child, SIGKILL);
}

TEST_F(Launchctl, BootstrapOfALoadedJobFailsAndLeavesItRunning) {
    const fs::path plist = job("com.example.twice", "echo $$ >> " + file("runs") + "; exec sleep 1000");
    ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
    ASSERT_TRUE(eventually([&] { return pidsIn(file("runs")).size() == 1; }));

    const ChildResult second = run({"bootstrap", "system", plist.string()});
    // The first supervisor still holds the label's lock, so the second bootstrap is turned down.
    EXPECT_EQ(second.status, 5);
    EXPECT_EQ(second.output, "Bootstrap failed: 5: Input/output error\n");
    // Gives a second copy, if one was started after all, time to write its id.
    std::this_thread::sleep_for(200ms);
    const auto runs = pidsIn(file("runs"));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_FALSE(gone(runs[0]));
}

// As on a Mac, bootout returns before the job has exited: the job is still
// loaded while it drains, and a bootstrap meanwhile fails as for a loaded job.
TEST_F(Launchctl, BootoutReturnsAtOnceThenStopsTheJobWithItsChildrenAndForgetsIt) {
    const struct {
        const char* name;
        // CHILDREN and RUNS stand for the files of the case and are filled in below. The scripts
        // end in wait because a trapped signal interrupts it at once, while a sleep in the
        // foreground would hold the trap back until it ended.
        const char* script;
        // In the first case 30 s is far more than the job needs, so it must end by itself. In the
        // second the job ignores SIGTERM, as does its sleep, which inherits that, so the end comes
        // after the 1 s timeout.
        int exitTimeout;
        std::chrono::milliseconds longest;  // from bootout to the job's end
    } cases[] = {
        {"drains for a second", "trap 'sleep 1; exit 0' TERM; sleep 1000 & echo $! >> CHILDREN; echo $$ >> RUNS; wait",
         30, 5s},
        {"ignores SIGTERM", "trap '' TERM; sleep 1000 & echo $! >> CHILDREN; echo $$ >> RUNS; wait", 1, 5s},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runs = file("runs" + std::to_string(index)), children = file("kids" + std::to_string(index));
        std::string script = c.script;
        // The numbers 8 and 4 are the lengths of the placeholders. Only the first occurrence is
        // replaced, so a script may name each just once.
        script.replace(script.find("CHILDREN"), 8, children);
        script.replace(script.find("RUNS"), 4, runs);
        const std::string label = "com.example.bootout" + std::to_string(index++);
        // KeepAlive without a throttle would bring the job back immediately if bootout did not
        // prevent it, so a wrong relaunch cannot hide behind a wait.
        const fs::path plist =
            job(label, script, {{"ExitTimeOut", c.exitTimeout}, {"KeepAlive", true}, {"ThrottleInterval", 0}});
        ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
        ASSERT_TRUE(eventually([&] { return pidsIn(children).size() == 1 && pidsIn(runs).size() == 1; }));
        const pid_t pid = pidsIn(runs)[0], child = pidsIn(children)[0];

        const auto start = Clock::now();
        const ChildResult result = run({"bootout", "system", plist.string()});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "");
        // Half a second is less than the second that either job takes to end, so a bootout that
        // waited for the job would fail this.
        EXPECT_LT(Clock::now() - start, 500ms) << "bootout waited for the job";
        EXPECT_FALSE(gone(pid)) << "ended before it could drain";

        // Must come while the job drains: its lock is still held, so the label counts as loaded.
        const ChildResult draining = run({"bootstrap", "system", plist.string()});
        EXPECT_EQ(draining.status, 5);
        EXPECT_EQ(draining.output, "Bootstrap failed: 5: Input/output error\n");

        // All three are asked for together, because the job, its child and the supervisor's lock
        // go at different moments.
        EXPECT_TRUE(eventually([&] { return gone(pid) && gone(child) && !loaded(label); }, c.longest));
        // The trap sleeps for 1 s, and the ignored SIGTERM is followed by a timeout of 1 s. An
        // earlier end would mean that the job was not given its time.
        EXPECT_GE(Clock::now() - start, 900ms);
        EXPECT_FALSE(fs::exists(directory / "launchd" / (label + ".json")));
        // With no throttle a relaunch would follow at once, so this pause is enough to see one.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pidsIn(runs).size(), 1u) << "relaunched after bootout";

        const ChildResult again = run({"bootout", "system", plist.string()});
        EXPECT_EQ(again.status, 5);
        EXPECT_EQ(again.output, "Boot-out failed: 5: Input/output error\n");
        // Loading the same label again works only if nothing of the first load stands in its way.
        // TearDown boots this one out.
        EXPECT_EQ(run({"bootstrap", "system", plist.string()}).status, 0) << "not forgotten";
    }
}

TEST_F(Launchctl, RefusesWhatItCannotAct) {
    // A valid plist that is never loaded, so bootout fails for want of a supervisor and not
    // because of the file.
    const fs::path unknown = job("com.example.never", "exit 0");
    testing::writeFile(directory / "garbage.plist", "not a property list");
    testing::writeFile(directory / "no-arguments.plist",
                       writeXMLPropertyList({{"Label", "com.example.none"}, {"ProgramArguments", Json::array()}}));
    // Used as a file name in the state directory, this label would lead out of it, to escape.lock
    // one level up.
    testing::writeFile(
        directory / "bad-label.plist",
        writeXMLPropertyList({{"Label", "../escape"}, {"ProgramArguments", Json::array({"/bin/true"})}}));
    // Status 64 comes from the check of the arguments, before any file is read: gui/501 is not the
    // system domain, and load has two arguments instead of three. Status 5 comes from a plist that
    // is refused or a job that is not loaded.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{"bootout", "system", unknown.string()}, 5, "Boot-out failed: 5: Input/output error\n"},
        {{"bootstrap", "system", file("missing.plist")}, 5, "Bootstrap failed: 5: Input/output error\n"},
        {{"bootstrap", "system", file("garbage.plist")}, 5, "Bootstrap failed: 5: Input/output error\n"},
        {{"bootstrap", "system", file("no-arguments.plist")}, 5, "Bootstrap failed: 5: Input/output error\n"},
        {{"bootstrap", "system", file("bad-label.plist")}, 5, "Bootstrap failed: 5: Input/output error\n"},
        {{"bootout", "system", file("garbage.plist")}, 5, "Boot-out failed: 5: Input/output error\n"},
        {{"bootstrap", "gui/501", unknown.string()}, 64, "Usage: launchctl bootstrap|bootout system <plist>\n"},
        {{"load", unknown.string()}, 64, "Usage: launchctl bootstrap|bootout system <plist>\n"},
    };
    for (const auto& c : cases) {
        const ChildResult result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments[0] << " " << c.arguments.back();
        EXPECT_EQ(result.output, c.output) << c.arguments[0] << " " << c.arguments.back();
    }
    // The refusal must come before a lock file is made from the label.
    EXPECT_FALSE(fs::exists(directory / "escape.lock"));
}

TEST_F(Launchctl, RefusesUsersOtherThanRoot) {
    const fs::path plist = job("com.example.user", "exit 0");
    // Opens the temporary directory to other users, so a refusal cannot be put down to a plist
    // they are unable to reach.
    fs::permissions(directory.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const char* verb : {"bootstrap", "bootout"}) {
        // setpriv changes the ids, drops the extra groups and then becomes launchctl, so the
        // status and output are launchctl's own.
        const ChildResult result = runChild("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                                 launchctl, verb, "system", plist.string()});
        EXPECT_EQ(result.status, 1) << verb;
        // Comparing with a std::string compares the text; two plain char pointers would compare
        // addresses.
        EXPECT_EQ(result.output, std::string(verb == std::string("bootstrap") ? "Bootstrap" : "Boot-out") +
                                     " failed: 1: Operation not permitted\n");
    }
    // No state file means that no supervisor got as far as recording a launch.
    EXPECT_FALSE(fs::exists(directory / "launchd/com.example.user.json"));
}

// sim-launchd: the Mac's launchd at boot, and the administrator's kill.
class Launchd : public Launchctl {
protected:
    ChildResult launchdRun(const std::vector<std::string>& arguments) { return runChild(launchd, arguments); }

    // Reads the file afresh on each call, so it can be polled. An Error is passed on to the
    // caller, so it should be called once the state has been written.
    Json state(const std::string& label) const {
        return readJSON(testing::readFile(directory / "launchd" / (label + ".json")));
    }
};

// A crash, not a stop: the job's own process gets the signal, its group is
// then cleared by the supervisor as for any exit, and the job comes back.
TEST_F(Launchd, KillEndsTheJobsProcessAsACrashWouldAndTheJobComesBack) {
    const struct {
        const char* signal;  // null: left out
        const char* named;
        // 128 plus the signal's number, the way shells report it: SIGKILL is 9 and gives 137,
        // SIGSEGV is 11 and gives 139.
        int exitStatus;
    } cases[] = {
        {nullptr, "SIGKILL", 128 + SIGKILL},
        {"TERM", "SIGTERM", 128 + SIGTERM},
        {"sigsegv", "SIGSEGV", 128 + SIGSEGV},
        {"10", "SIGUSR1", 128 + SIGUSR1},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        const std::string label = "com.example.kill" + std::to_string(index);
        const std::string runs = file("runs" + std::to_string(index)), kids = file("kids" + std::to_string(index++));
        // The trap makes SIGTERM end the job with status 0, while the other signals kill the shell
        // itself. The sleep stays in the job's group and has to be cleared separately.
        const fs::path plist =
            job(label, "sleep 1000 & echo $! >> " + kids + "; echo $$ >> " + runs + "; trap 'exit 0' TERM; wait",
                {{"KeepAlive", true}, {"ThrottleInterval", 0}});
        ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
        ASSERT_TRUE(eventually([&] { return pidsIn(runs).size() == 1 && pidsIn(kids).size() == 1; }));
        const pid_t first = pidsIn(runs)[0];

        std::vector<std::string> arguments{"kill", label};
        // With no signal given, the command must fall back to SIGKILL.
        if (c.signal) arguments.push_back(c.signal);
        const ChildResult result = launchdRun(arguments);
        EXPECT_EQ(result.status, 0) << result.output;
        // The reply uses the full signal name however it was given: TERM, sigsegv and 10 become
        // SIGTERM, SIGSEGV and SIGUSR1.
        EXPECT_EQ(result.output, "sim-launchd: sent " + std::string(c.named) + " to process " + std::to_string(first) +
                                     " of " + label + "; launchd will start it again once it has exited\n");
        // A trapped SIGTERM still ends the job, by the job's own exit.
        const int expected = c.exitStatus == 128 + SIGTERM ? 0 : c.exitStatus;
        EXPECT_TRUE(eventually([&] { return pidsIn(runs).size() == 2; })) << "not started again";
        EXPECT_TRUE(eventually([&] { return gone(pidsIn(kids)[0]); })) << "what was left of the group lives on";
        // The supervisor records a launch just after it happens.
        EXPECT_TRUE(eventually([&] { return state(label)["launches"] == 2; }));
        // Read after the second launch is on record, so the status is that of the first run. It is
        // 0 for SIGTERM because the trap exits cleanly.
        EXPECT_EQ(state(label)["lastExitStatus"], expected);
    }
}

TEST_F(Launchd, KillRefusesWhatIsNoRunningJobOfItsOwn) {
    const fs::path plist = job("com.example.loaded", "echo $$ >> " + file("runs") + "; exec sleep 1000");
    ASSERT_EQ(run({"bootstrap", "system", plist.string()}).status, 0);
    ASSERT_TRUE(eventually([&] { return pidsIn(file("runs")).size() == 1; }));

    // A job whose recorded process id now belongs to someone else (here the
    // test itself): its lock held, its state naming a process that is not
    // the supervisor's child.
    const fs::path stale = directory / "launchd/com.example.stale";
    // The test holds this lock itself, which makes a job without any supervisor look loaded.
    const int lock = ::open((stale.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // The recorded process is the test's own, so a kill that trusted this id without checking its
    // parent would end the test with SIGKILL.
    testing::writeFile(
        stale.string() + ".json",
        writeJSON(Json{{"label", "com.example.stale"}, {"supervisor", 1}, {"pid", ::getpid()}, {"launches", 1}},
                  SlashEscaping::plain)
            .value());

    // Status 3 means that no such job is loaded, 64 a wrong call and 1 a job without a process to
    // signal. A bare kill lists the loaded labels, and the stale job is among them because its
    // lock is held.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;
    } cases[] = {
        {{"kill", "com.example.unknown"},
         3,
         "sim-launchd: no job labelled com.example.unknown is loaded (loaded: com.example.loaded com.example.stale)\n"},
        {{"kill"}, 64, "usage: sim-launchd kill LABEL [SIGNAL] (loaded: com.example.loaded com.example.stale)\n"},
        {{"kill", "com.example.loaded", "BOGUS"},
         64,
         "sim-launchd: unknown signal BOGUS (a name such as KILL, TERM or SEGV, or a number from 1 to 31)\n"},
        {{"kill", "com.example.loaded", "99"},
         64,
         "sim-launchd: unknown signal 99 (a name such as KILL, TERM or SEGV, or a number from 1 to 31)\n"},
        {{"kill", "com.example.stale"},
         1,
         "sim-launchd: com.example.stale has no process running now; launchd is about to start it again\n"},
        {{"kill", "com.example.loaded", "KILL", "more"}, 64, "usage: sim-launchd boot | list | kill LABEL [SIGNAL]\n"},
        {{"restart", "com.example.loaded"}, 64, "usage: sim-launchd boot | list | kill LABEL [SIGNAL]\n"},
    };
    for (const auto& c : cases) {
        const ChildResult result = launchdRun(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments.back();
        EXPECT_EQ(result.output, c.output) << c.arguments.back();
    }
    // The label is valid and its job is running, so the user is the only reason left to refuse.
    const ChildResult user = runChild("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", launchd,
                                                           "kill", "com.example.loaded"});
    EXPECT_EQ(user.status, 1);
    EXPECT_EQ(user.output, "sim-launchd: only root may do that (try: sudo sim-launchd kill com.example.loaded)\n");
    ::close(lock);
    // The job has no KeepAlive and would not come back after a kill. One id shows that it was not
    // started again, and the next check that the first process still lives.
    EXPECT_EQ(pidsIn(file("runs")).size(), 1u) << "a refused kill ended the job";
    EXPECT_FALSE(gone(pidsIn(file("runs"))[0]));
}

// At boot launchd loads what root installed, once, and nothing that anyone
// else could have written there.
TEST_F(Launchd, BootLoadsEachDaemonThatRootInstalledOnce) {
    // SIM_ROOT, set below, makes the temporary directory stand for the root of the disk, so boot
    // looks for its daemons here.
    const fs::path daemons = directory / "Library/LaunchDaemons";
    fs::create_directories(daemons);
    ::setenv("SIM_ROOT", directory.path().c_str(), 1);
    // job() writes the source plist and notes it for TearDown, and the copy is what boot finds.
    // The file name is given apart from the label so that a wrong extension can be tried, and the
    // mode is set outright so that the umask has no say.
    const auto install = [&](const std::string& name, const std::string& label, fs::perms mode = fs::perms(0644)) {
        const fs::path source = job(label, "echo $$ >> " + file(label) + "; exec sleep 1000");
        fs::copy_file(source, daemons / name);
        fs::permissions(daemons / name, mode);
    };
    install("com.example.boot.plist", "com.example.boot");
    install("com.example.loaded.plist", "com.example.loaded");
    // Writable by its group, so someone other than root could have changed it.
    install("com.example.writable.plist", "com.example.writable", fs::perms(0664));
    install("com.example.other.txt", "com.example.other");
    // The plist behind the link is valid and would start a job, so the link itself is the reason
    // to refuse it.
    const fs::path elsewhere = job("com.example.linked", "echo $$ >> " + file("com.example.linked") + "; sleep 1000");
    fs::create_symlink(elsewhere, daemons / "com.example.linked.plist");
    // A plist that cannot be read must not make boot fail or keep the others from loading.
    testing::writeFile(daemons / "garbage.plist", "not a property list");
    // Loaded ahead of boot, so that boot comes upon a job that is already running.
    ASSERT_EQ(run({"bootstrap", "system", (daemons / "com.example.loaded.plist").string()}).status, 0);
    ASSERT_TRUE(eventually([&] { return pidsIn(file("com.example.loaded")).size() == 1; }));

    // The second round finds the jobs of the first still loaded. It must leave them alone and
    // still succeed.
    for (int boot = 0; boot < 2; ++boot) {
        const ChildResult result = launchdRun({"boot"});
        EXPECT_EQ(result.status, 0) << result.output;
    }
    ::unsetenv("SIM_ROOT");
    EXPECT_TRUE(eventually([&] { return pidsIn(file("com.example.boot")).size() == 1; }));
    // Leaves time for a second start, and for the refused jobs to write their files if they were
    // loaded after all.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pidsIn(file("com.example.boot")).size(), 1u) << "loaded twice";
    EXPECT_EQ(pidsIn(file("com.example.loaded")).size(), 1u) << "a loaded job was started again";
    // Each script would create a file named after its label, so a missing file means that the job
    // never ran.
    for (const char* refused : {"com.example.writable", "com.example.other", "com.example.linked"})
        EXPECT_FALSE(fs::exists(file(refused))) << refused;
    const ChildResult list = launchdRun({"list"});
    // The whole output is compared, so an extra line for one of the refused plists would fail this
    // too.
    EXPECT_EQ(list.output, "com.example.boot\t" + std::to_string(pidsIn(file("com.example.boot"))[0]) +
                               "\t1\ncom.example.loaded\t" + std::to_string(pidsIn(file("com.example.loaded"))[0]) +
                               "\t1\n");
}

}  // namespace
}  // namespace velmorandi
