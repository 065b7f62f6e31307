#include "platform/process/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process/pipe_reader.hpp"

namespace velmorandi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool alive(pid_t pid) {
    const auto info = processInfo(pid);
    return info && !info->exited;
}

std::string commandName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    for (const auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
        if (condition()) return true;
    return condition();
}

// /bin/sh running `script` as the leader of a group of its own; the pids the
// script prints, one a line, are read back.
class GroupShell {
public:
    explicit GroupShell(const std::string& script) {
        Pipe output = makePipe();
        child_.emplace(ChildLaunch{.executable = "/bin/sh",
                                   .arguments = {"-c", script},
                                   .standardOutput = output.writeEnd.get(),
                                   .ownProcessGroup = true});
        output_ = std::move(output.readEnd);
    }

    std::vector<pid_t> pids(std::size_t count) {
        std::vector<pid_t> pids;
        std::string text;
        for (const auto deadline = Clock::now() + 5s; pids.size() < count && Clock::now() < deadline;) {
            pollfd readable{output_.get(), POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t length = ::read(output_.get(), buffer, sizeof buffer);
            if (length <= 0) break;
            text.append(buffer, static_cast<std::size_t>(length));
            for (auto newline = text.find('\n'); newline != std::string::npos; newline = text.find('\n')) {
                pids.push_back(std::stoi(text.substr(0, newline)));
                text.erase(0, newline + 1);
            }
        }
        return pids;
    }

    ChildProcess& operator*() { return *child_; }
    ChildProcess* operator->() { return &*child_; }

private:
    std::optional<ChildProcess> child_;
    FileDescriptor output_;
};

class ChildProcessTree : public ::testing::Test {
protected:
    // As the daemon is: orphans of the tree come back here.
    void SetUp() override { becomeChildSubreaper(); }
};

TEST_F(ChildProcessTree, StopReachesEveryFormOfDescendant) {
    const struct {
        const char* name;
        const char* script;
        std::size_t descendants;
        bool escapes;  // the descendants end up in sessions of their own
        bool ignoreTermination;
    } cases[] = {
        {"children in the group", "sleep 300 & echo $!; sleep 300 & echo $!; wait", 2, false, false},
        {"children that ignore SIGTERM",
         "(trap '' TERM; exec sleep 300) & echo $!; (trap '' TERM; exec sleep 300) & echo $!; "
         "(trap '' TERM; exec sleep 300) & echo $!; wait",
         3, false, true},
        {"a daemon: the leader exits, its child takes a session of its own", "setsid sleep 300 & echo $!", 1, true,
         false},
        {"a daemon that ignores SIGTERM",
         "setsid sh -c \"trap '' TERM; exec sleep 300\" & echo $!; setsid sh -c \"trap '' TERM; exec sleep 300\" & "
         "echo $!",
         2, true, true},
        {"a grandchild of a daemon", "setsid sh -c 'sleep 300 & echo $!; exec sleep 300' & echo $!", 2, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupShell shell(c.script);
        const auto pids = shell.pids(c.descendants);
        ASSERT_EQ(pids.size(), c.descendants);
        for (const pid_t pid : pids) {
            EXPECT_TRUE(eventually([&] { return commandName(pid) == "sleep"; })) << pid << " never ran sleep";
            if (c.escapes) {
                EXPECT_TRUE(eventually([&] { return processInfo(pid)->session != shell->processIdentifier(); }));
            }
        }
        EXPECT_TRUE(shell->running());

        shell->signal(SIGTERM);
        if (c.ignoreTermination) {
            EXPECT_FALSE(shell->waitForExit(300ms)) << "a descendant that ignores SIGTERM is waited for";
            EXPECT_TRUE(shell->running());
            for (const pid_t pid : pids) EXPECT_TRUE(alive(pid));
            shell->kill();
        } else {
            EXPECT_TRUE(shell->waitForExit(3s));
        }
        EXPECT_FALSE(shell->running());
        for (const pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;
        EXPECT_TRUE(shell->descendants().empty());
    }
}

TEST_F(ChildProcessTree, AChildThatExitedRunsWhileItsDescendantsDo) {
    GroupShell shell("sleep 300 & echo $!; setsid sleep 300 & echo $!; exit 4");
    const auto pids = shell.pids(2);
    ASSERT_EQ(pids.size(), 2u);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(shell->running());
    EXPECT_EQ(shell->terminationStatus(), std::nullopt) << "not reaped while its descendants run";
    EXPECT_EQ(shell->descendants().size(), 2u);

    ::kill(pids[0], SIGKILL);
    EXPECT_FALSE(shell->waitForExit(300ms));
    ::kill(pids[1], SIGKILL);
    EXPECT_TRUE(shell->waitForExit(3s));
    EXPECT_EQ(shell->terminationStatus(), 4);
    EXPECT_FALSE(processInfo(pids[0])) << "the orphans' zombies were collected";
    EXPECT_FALSE(processInfo(pids[1]));
}

TEST_F(ChildProcessTree, NeverReachesProcessesOutsideItsTree) {
    ChildProcess sibling({.executable = "/bin/sleep", .arguments = {"300"}});
    // An orphan of ours from outside our group, as the stopped child's
    // would be, but born before it.
    GroupShell other("setsid sleep 300 & echo $!");
    const auto otherPids = other.pids(1);
    ASSERT_EQ(otherPids.size(), 1u);
    EXPECT_TRUE(eventually([&] { return processInfo(otherPids[0])->parent == ::getpid(); }));
    std::this_thread::sleep_for(50ms);
    GroupShell shell("trap '' TERM; exec sleep 300");
    EXPECT_TRUE(eventually([&] { return commandName(shell->processIdentifier()) == "sleep"; }));

    shell->signal(SIGTERM);
    EXPECT_FALSE(shell->waitForExit(100ms));
    shell->kill();
    EXPECT_FALSE(shell->running());
    EXPECT_TRUE(sibling.running()) << "a child in our own group";
    EXPECT_TRUE(other->running()) << "another group child";
    EXPECT_TRUE(alive(otherPids[0])) << "born before the child that was stopped";
}

TEST_F(ChildProcessTree, OrphansAreCollectedButTheRunnersChildrenAreNot) {
    ChildProcess exited({.executable = "/bin/true", .arguments = {}});
    EXPECT_TRUE(eventually([&] { return processInfo(exited.processIdentifier())->exited; }));
    GroupShell shell("sleep 0.1 & echo $!");
    const auto orphan = shell.pids(1);
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_TRUE(eventually([&] {
        const auto info = processInfo(orphan[0]);
        return info && info->exited;
    })) << "the orphan is ours to collect";

    ChildProcess::collectOrphans();
    EXPECT_FALSE(processInfo(orphan[0]));
    EXPECT_TRUE(processInfo(exited.processIdentifier())) << "left to its runner";
    exited.waitUntilExit();
    EXPECT_EQ(exited.terminationStatus(), 0);
}

TEST_F(ChildProcessTree, OnceTheChildHasExitedItsRunningDescendantIsNotLookedForOnEveryCall) {
    GroupShell shell("setsid sleep 300 & echo $!");
    const auto pids = shell.pids(1);
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_TRUE(eventually([&] { return processInfo(shell->processIdentifier())->exited; }));
    EXPECT_TRUE(shell->running());

    const auto before = processTableReadsOnThisThread();
    for (int call = 0; call < 1000; ++call) ASSERT_TRUE(shell->running());
    EXPECT_EQ(processTableReadsOnThisThread() - before, 0u) << "a request must not cost a walk of every process";

    ::kill(pids[0], SIGKILL);
    EXPECT_TRUE(shell->waitForExit(3s));
    EXPECT_EQ(shell->terminationStatus(), 0);
}

TEST_F(ChildProcessTree, RunsOnWhenTheDescendantsItLastSawHaveGone) {
    const struct {
        const char* name;
        const char* script;
        std::size_t pids;  // all but the last are killed, the last keeps the child running
    } cases[] = {
        {"more descendants than are held, the youngest outliving the others",
         "for i in 1 2 3 4 5 6 7 8 9 10 11; do setsid sleep 300 & echo $!; done; sleep 0.05; "
         "setsid sleep 300 & echo $!",
         12},
        {"a descendant that starts another as it exits",
         "setsid sh -c 'echo $$; sleep 0.3; setsid sleep 300 & echo $!' &", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupShell shell(c.script);
        ASSERT_TRUE(eventually([&] { return processInfo(shell->processIdentifier())->exited; }));
        EXPECT_TRUE(shell->running());
        const auto pids = shell.pids(c.pids);
        ASSERT_EQ(pids.size(), c.pids);
        for (std::size_t i = 0; i + 1 < pids.size(); ++i) ::kill(pids[i], SIGKILL);
        for (std::size_t i = 0; i + 1 < pids.size(); ++i) EXPECT_TRUE(eventually([&] { return !alive(pids[i]); }));

        EXPECT_TRUE(shell->running()) << "the last descendant still runs";
        EXPECT_EQ(shell->terminationStatus(), std::nullopt);
        EXPECT_TRUE(alive(pids.back()));
        ::kill(pids.back(), SIGKILL);
        EXPECT_TRUE(shell->waitForExit(3s));
    }
}

// The reaper stays for the rest of the process's life and takes every orphan
// zombie, so it runs in a process of its own, started afresh with no thread
// yet that could let SIGCHLD through.
TEST(ChildExit, OrphansAreReapedAsTheyEndAndChildrenKeepTheirOwnExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto inOwnProcess = [] {
        std::string failures;
        becomeChildSubreaper();
        onChildExit(ChildProcess::collectOrphans);

        // The grandchild escapes into a session of its own and comes here
        // once its parent has gone; the leader goes on running, and nothing
        // here asks after either.
        GroupShell shell("setsid sh -c 'sleep 0.3 & echo $!'; exec sleep 300");
        const auto grandchild = shell.pids(1);
        if (grandchild.size() != 1) failures += "the grandchild never started\n";
        if (grandchild.size() == 1 && !eventually([&] {
                const auto info = processInfo(grandchild[0]);
                return info && info->parent == ::getpid();
            }))
            failures += "the grandchild never came here\n";
        if (grandchild.size() == 1) {
            std::optional<Clock::time_point> ended;
            const auto deadline = Clock::now() + 5s;
            for (std::optional<ProcessInfo> info; (info = processInfo(grandchild[0])) && Clock::now() < deadline;) {
                if (info->exited && !ended) ended = Clock::now();
                std::this_thread::sleep_for(1ms);
            }
            // Gone between two looks: it was reaped within one.
            if (!ended) ended = Clock::now();
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *ended);
            if (processInfo(grandchild[0]))
                failures += "the grandchild was never reaped\n";
            else if (since > 200ms)
                failures += "the zombie stayed " + std::to_string(since.count()) + " ms\n";
        }

        // Each exit wakes the reaper while the child is a zombie that waits
        // for its own ChildProcess, as a core's leader does while the rest of
        // its group runs.
        for (const bool ownGroup : {false, true}) {
            ChildProcess child({.executable = "/bin/sh", .arguments = {"-c", "exit 7"}, .ownProcessGroup = ownGroup});
            eventually([&] {
                const auto info = processInfo(child.processIdentifier());
                return !info || info->exited;
            });
            std::this_thread::sleep_for(200ms);
            child.waitUntilExit();
            if (child.terminationStatus() != 7)
                failures += std::string(ownGroup ? "a group leader's" : "a child's") + " exit status was taken\n";
        }

        Pipe output = makePipe();
        ChildProcess status(
            {.executable = "/bin/cat", .arguments = {"/proc/self/status"}, .standardOutput = output.writeEnd.get()});
        output.writeEnd.reset();
        std::string text;
        char buffer[4096];
        for (ssize_t length; (length = ::read(output.readEnd.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(length));
        status.waitUntilExit();
        if (text.find("SigBlk:\t0000000000000000\n") == std::string::npos)
            failures += "a child starts with signals blocked:\n" + text;

        shell->kill();
        std::fputs(failures.c_str(), stderr);
        std::_Exit(failures.empty() ? 0 : 1);
    };
    EXPECT_EXIT(inOwnProcess(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessHandle, NeverReachesAnotherProcessUnderTheSamePid) {
    std::optional<ChildProcess> child(ChildLaunch{.executable = "/bin/sleep", .arguments = {"300"}});
    const auto info = processInfo(child->processIdentifier());
    ASSERT_TRUE(info);
    ProcessInfo later = *info;
    later.startTime += 1;
    EXPECT_FALSE(ProcessHandle::open(later)) << "the pid names another process than the one looked at";

    const auto handle = ProcessHandle::open(*info);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(handle->signal(0));
    EXPECT_FALSE(handle->exited());
    child.reset();
    EXPECT_TRUE(handle->exited());
    EXPECT_FALSE(handle->signal(SIGTERM)) << "reaped: nothing is signalled";
}

TEST(ChildInput, IsFedWhileTheChildReads) {
    Pipe output = makePipe();
    const std::string text(300'000, 'x');
    ChildProcess child(
        {.executable = "/bin/cat", .arguments = {}, .standardOutput = output.writeEnd.get(), .input = text});
    output.writeEnd.reset();
    std::string read;
    char buffer[65536];
    for (ssize_t length; (length = ::read(output.readEnd.get(), buffer, sizeof buffer)) > 0;)
        read.append(buffer, static_cast<std::size_t>(length));
    child.waitUntilExit();
    EXPECT_EQ(read.size(), text.size()) << "all of it, then end of file";
}

TEST(ChildInput, NeverHoldsUpTheCallerNorOutlivesTheChild) {
    const std::string text(8 << 20, 'x');
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"never reads", {"-c", "exec sleep 300"}},
        {"closes its input early", {"-c", "head -c 1 >/dev/null; exec 0<&-; exec sleep 300"}},
        {"exits without reading", {"-c", "exit 0"}},
    };
    for (const auto& c : cases) {
        const auto started = Clock::now();
        {
            ChildProcess child({.executable = "/bin/sh", .arguments = c.arguments, .input = text});
            EXPECT_LT(Clock::now() - started, 1s) << c.name << ": the launch does not wait for the input";
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_LT(Clock::now() - started, 2s) << c.name << ": the feed ends with the child";
    }
}

// A pipe whose reader keeps what it delivers.
struct ReadPipe {
    std::string received() {
        const std::lock_guard guard(lock);
        return delivered;
    }

    Pipe pipe = makePipe();
    std::mutex lock;
    std::string delivered;
    PipeReader reader{std::move(pipe.readEnd), [this](std::string_view chunk) {
                          const std::lock_guard guard(lock);
                          delivered += chunk;
                      }};
};

TEST(PipeReader, DiscardDrainsWithoutDelivering) {
    ReadPipe read;
    Pipe& pipe = read.pipe;
    PipeReader& reader = read.reader;
    ASSERT_EQ(::write(pipe.writeEnd.get(), "before\n", 7), 7);
    EXPECT_TRUE(eventually([&] { return read.received() == "before\n"; }));

    reader.discard();
    // Far more than a pipe holds: the writer blocks unless it is drained.
    const std::string flood(4 << 20, 'y');
    std::size_t written = 0;
    std::thread writer([&] {
        for (ssize_t count; written < flood.size() &&
                            (count = ::write(pipe.writeEnd.get(), flood.data() + written, flood.size() - written)) > 0;)
            written += static_cast<std::size_t>(count);
    });
    writer.join();
    EXPECT_EQ(written, flood.size());
    EXPECT_EQ(read.received(), "before\n");
}

TEST(PipeReader, WaitForEndReturnsOnceTheLastBytesAreDelivered) {
    ReadPipe read;
    EXPECT_FALSE(read.reader.waitForEnd(std::chrono::milliseconds(50))) << "a writer is still there";
    ASSERT_EQ(::write(read.pipe.writeEnd.get(), "last words\n", 11), 11);
    read.pipe.writeEnd.reset();
    EXPECT_TRUE(read.reader.waitForEnd(std::chrono::seconds(5)));
    EXPECT_EQ(read.received(), "last words\n");
}

}  // namespace
}  // namespace velmorandi
