/*
 * Runs real programs through runChild, directly or as short shell scripts, and checks the status,
 * the captured output and the launch errors. The tests need a Unix system with /bin/sh and, for
 * the one on ignored signals, a /proc file system.
 */
#include "platform/process/process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

ChildResult shell(const std::string& script, const ChildOptions& options = {}) {
    return runChild("/bin/sh", {"-c", script}, options);
}

TEST(RunChild, JoinsBothStreamsOnOnePipe) {
    const ChildResult result = shell("echo out; echo err >&2; echo more");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "out\nerr\nmore\n");
}

TEST(RunChild, CanDiscardStandardError) {
    const ChildResult result = shell("echo out; echo err >&2", {.output = ChildOutput::errorsDiscarded});
    EXPECT_EQ(result.output, "out\n");
}

TEST(RunChild, ReportsTheExitStatusOrTheSignal) {
    EXPECT_EQ(shell("exit 4").status, 4);
    // $$ is the shell's own pid, so the signal ends the very child whose status is reported.
    EXPECT_EQ(shell("kill -KILL $$").status, SIGKILL);
}

TEST(RunChild, PassesArgumentsWithoutAShell) {
    // A shell would expand $HOME and *, and end the command at the semicolon.
    EXPECT_EQ(runChild("/bin/echo", {"a b", "$HOME", ";", "*"}).output, "a b $HOME ; *\n");
}

TEST(RunChild, StandardInputIsTheNullDeviceUnlessInherited) {
    EXPECT_EQ(shell("cat; echo end").output, "end\n");
}

TEST(RunChild, ReadsLargeOutputToTheEndAndHonoursTheLimit) {
    // Far more than a pipe holds, so the script reaches exit 3 only if its output is read
    // throughout, even past the limit.
    const std::string script = "head -c 3000000 /dev/zero; exit 3";
    const ChildResult whole = shell(script);
    EXPECT_EQ(whole.output.size(), 3'000'000u);
    EXPECT_FALSE(whole.outputExceeded);

    const ChildResult limited = shell(script, {.outputLimit = 1000});
    EXPECT_EQ(limited.status, 3) << "the child was read to its end, not left blocked";
    EXPECT_EQ(limited.output.size(), 1000u);
    EXPECT_TRUE(limited.outputExceeded);
    // Exactly at the limit: 0 + 5 > 5 is false, so nothing is dropped.
    EXPECT_FALSE(shell("printf 12345", {.outputLimit = 5}).outputExceeded);
}

TEST(RunChild, ResetsIgnoredSignalsInTheChild) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so without a reset the child would inherit this
    // setting.
    sigaction(SIGPIPE, &ignore, &previous);
    const ChildResult result = shell("yes | head -c 1 >/dev/null; grep SigIgn /proc/self/status");
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(result.status, 0);
    // SIGPIPE is bit 13 (mask 0x1000): not ignored in the child.
    EXPECT_EQ(result.output.find("0000000000001000"), std::string::npos) << result.output;
}

TEST(RunChild, LaunchFailuresAreErrorValues) {
    try {
        runChild("/nonexistent/program", {});
        FAIL() << "launched";
    } catch (const Error& error) {
        EXPECT_EQ(error.text, "NSCocoaErrorDomain");
        EXPECT_EQ(error.code, 4);
    }
    EXPECT_THROW(runChild("/etc/hostname", {}), Error) << "not executable";
}

}  // namespace
}  // namespace velmorandi
