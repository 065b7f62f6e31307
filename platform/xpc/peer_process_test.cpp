/*
 * Checks how the peer of a Unix socket is identified and how a start time is parsed out of stat
 * text. The parser runs on literal lines, while the pinning test connects the process to itself,
 * so what the kernel reports can be compared with its own ids and argument vector.
 */
#include "platform/xpc/peer_process.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

// In the tail, S is field 3 and 1 to 18 are fields 4 to 21, which puts 987654321 at field 22. The
// failing cases run out of fields, lack a closing parenthesis, or hold a minus sign, which an
// unsigned parse refuses.
TEST(PeerProcessTest, StartTimeIsTheTwentySecondField) {
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21";
    struct Case {
        std::string stat;
        std::optional<unsigned long long> startTime;
    };
    const Case cases[] = {
        {"42 (sh)" + tail, 987654321},
        {"42 (a) S 1 (b)" + tail, 987654321},  // the name may hold ") " itself
        {"42 (two words)" + tail, 987654321},
        {"42 (sh) S 1 2", std::nullopt},
        {"42 sh" + tail, std::nullopt},
        {"42 (sh) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(processStartTime(c.stat), c.startTime) << c.stat;
}

TEST(PeerProcessTest, PinsThePeerOfASocket) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const FileDescriptor mine(ends[0]), theirs(ends[1]);
    const auto peer = PeerProcess::ofSocket(mine.get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->processIdentifier(), ::getpid());
    EXPECT_EQ(peer->effectiveUserIdentifier(), ::geteuid());
    const FileDescriptor executable = peer->openExecutable();
    EXPECT_TRUE(executable);
    const std::string arguments = testing::readFile("/proc/self/cmdline");
    EXPECT_EQ(peer->firstArgument(), arguments.substr(0, arguments.find('\0')));
}

}  // namespace
}  // namespace velmorandi
