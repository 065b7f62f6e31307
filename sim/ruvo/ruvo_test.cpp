#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string enabled = R"("tun":{"enable":true})";

std::string table(const char* family) {
    return simCommand({"netstat", "-rn", "-f", family}).out;
}

// The device the product's check finds in the current tables, or its
// refusal.
std::string verdict(bool ipv6) {
    try {
        return TransitionRoutes::tunDevice(
            table("inet"), ipv6 ? std::optional<std::string>(table("inet6")) : std::optional<std::string>());
    } catch (const Error& error) {
        return error.domain;
    }
}

const std::vector<std::string> ruvo{RUVO, "-d", "/tmp", "-f", "-"};

class RuvoTest : public PrivateNetwork {
protected:
    void SetUp() override {
        PrivateNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not usable here";
    }
};

TEST_F(RuvoTest, TakesOverTheRoutingAndGivesItBackOnSIGTERM) {
    Background core(ruvo, "{" + enabled + "}");
    ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; })) << verdict(true) << core.output();
    const std::string v4 = table("inet");
    EXPECT_THAT(v4, HasSubstr("\n1.128/9            utun0              UScg                utun0\n"));
    EXPECT_THAT(v4, HasSubstr("\n192.0.0/2          utun0              UScg                utun0\n"));
    EXPECT_THAT(table("inet6"), HasSubstr("\nc000::/2           utun0              UScg                utun0\n"));
    EXPECT_THAT(ip({"route", "get", "8.8.8.8"}).out, HasSubstr("dev utun0"));

    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0);
    EXPECT_THAT(core.output(), HasSubstr("ruvo: stopping on signal 15"));
    EXPECT_THAT(table("inet") + table("inet6"), Not(HasSubstr("utun")));
    EXPECT_NE(ip({"link", "show", "utun0"}).status, 0);
}

TEST_F(RuvoTest, TakesTheLowestFreeUnitAndLeavesIPv6AloneWhenAsked) {
    ASSERT_EQ(ip({"tuntap", "add", "utun0", "mode", "tun"}).status, 0);
    Background core(ruvo, "{" + enabled + R"(,"ipv6":false})");
    ASSERT_TRUE(eventually([] { return verdict(false) == "utun1"; })) << verdict(false);
    EXPECT_THAT(table("inet6"), Not(HasSubstr("c000::/2")));
    EXPECT_EQ(verdict(true), "TUN 接管路由尚未完整建立，已保留切换保护");
}

TEST_F(RuvoTest, TestMembersBreakTheTakeoverAsAsked) {
    const struct {
        const char* test;
        const char* verdict;
    } cases[] = {
        {R"({"omit-routes":["64.0.0.0/3"]})", "TUN 接管路由尚未完整建立，已保留切换保护"},
        {R"({"omit-routes":["c000::/2"]})", "TUN 接管路由尚未完整建立，已保留切换保护"},
        {R"({"second-device-routes":["2000::/4"]})", "TUN 接管接口不一致，已保留切换保护"},
        {R"({"duplicate-routes":["2.0.0.0/8"]})", "TUN 接管接口不一致，已保留切换保护"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        Background core(ruvo, "{" + enabled + R"(,"ruvo-test":)" + c.test + "}");
        ASSERT_TRUE(eventually([] { return table("inet").find("utun0") != std::string::npos; }));
        EXPECT_TRUE(eventually([&] { return verdict(true) == c.verdict; })) << verdict(true);
        core.signal(SIGTERM);
        EXPECT_EQ(core.wait(), 0);
        EXPECT_TRUE(eventually([] { return ip({"link", "show", "utun1"}).status != 0; }));
    }
}

// How a process that is not our child ended, once it has: the test is its
// subreaper. The exit status, 128 + the signal, or -1 if it runs on.
int endOf(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

pid_t daemonIn(const std::string& output) {
    const std::string marker = "ruvo: daemon ";
    const auto at = output.find(marker);
    return at == std::string::npos ? -1 : std::stoi(output.substr(at + marker.size()));
}

// A core that ends by itself leaves no takeover behind, even one that
// crashes and runs no destructor. One that daemonizes ends later than the
// process that was started, which leaves at once.
TEST_F(RuvoTest, TestMembersEndTheCoreAsAsked) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const struct {
        const char* test;
        int status;
    } cases[] = {
        {R"({"segfault-after-ms":200})", 128 + SIGSEGV},
        {R"({"exit":3,"exit-after-ms":200})", 3},
        {R"({"daemonize":true,"segfault-after-ms":800})", 128 + SIGSEGV},
        {R"({"daemonize":true,"exit":3,"exit-after-ms":800})", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        Background core(ruvo, "{" + enabled + R"(,"ruvo-test":)" + c.test + "}");
        ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; })) << verdict(true) << core.output();
        int status = 0;
        if (std::string(c.test).find("daemonize") != std::string::npos) {
            EXPECT_EQ(core.wait(), 0) << "the parent leaves at once";
            EXPECT_EQ(verdict(true), "utun0") << "its daemon runs on with the takeover";
            const pid_t daemon = daemonIn(core.output());
            ASSERT_GT(daemon, 0) << core.output();
            status = endOf(daemon);
        } else {
            status = core.wait();
        }
        EXPECT_EQ(status, c.status) << core.output();
        EXPECT_THAT(core.output(), Not(HasSubstr("ruvo: stopping")));
        EXPECT_TRUE(eventually([] { return (table("inet") + table("inet6")).find("utun") == std::string::npos; }));
        EXPECT_NE(ip({"link", "show", "utun0"}).status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(RuvoTest, DelayedRoutesFollowTheDevice) {
    Background core(ruvo, "{" + enabled + R"(,"ruvo-test":{"route-delay-ms":600}})");
    ASSERT_TRUE(eventually([] { return ip({"link", "show", "utun0"}).status == 0; }));
    EXPECT_EQ(verdict(true), "TUN 接管路由尚未完整建立，已保留切换保护");
    EXPECT_TRUE(eventually([] { return verdict(true) == "utun0"; }));
}

TEST_F(RuvoTest, IgnoringSIGTERMItGoesOnlyWhenKilled) {
    Background core(ruvo, "{" + enabled + R"(,"ruvo-test":{"ignore-sigterm":true}})");
    ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; }));
    core.signal(SIGTERM);
    EXPECT_FALSE(eventually([&] { return !core.running(); }, std::chrono::milliseconds(300)));
    core.signal(SIGKILL);
    EXPECT_EQ(core.wait(), 128 + SIGKILL);
    // The kernel takes the device, and its routes, with the last descriptor.
    EXPECT_TRUE(eventually([] { return table("inet").find("utun") == std::string::npos; }));
}

TEST(RuvoOutput, PrintsWhatItIsToldAndExitsEarlyWhenAsked) {
    Background core(ruvo, R"({"ruvo-test":{"stdout":["to out"],"stderr":["to err"],)"
                          R"("repeat":{"stream":"stderr","text":"tick","count":5,"interval-ms":10},)"
                          R"("exit":3,"exit-after-ms":200}})");
    EXPECT_EQ(core.wait(), 3);
    const std::string output = core.output();
    EXPECT_THAT(output, HasSubstr("ruvo: arguments: -d /tmp -f -\n"));
    EXPECT_THAT(output, HasSubstr("ruvo: config: ruvo-test\n"));
    EXPECT_THAT(output, HasSubstr("to out\n"));
    EXPECT_THAT(output, HasSubstr("to err\n"));
    std::size_t ticks = 0;
    for (auto at = output.find("tick\n"); at != std::string::npos; at = output.find("tick\n", at + 1)) ++ticks;
    EXPECT_EQ(ticks, 5u);
}

TEST(RuvoOutput, RefusesAConfigurationThatIsNoObject) {
    Background core(ruvo, "[1]");
    EXPECT_EQ(core.wait(), 1);
    EXPECT_THAT(core.output(), HasSubstr("ruvo: configuration is not a JSON object"));
}

TEST(RuvoOutput, EndsOnSIGTERMWithoutTun) {
    Background core(ruvo, R"({"tun":{"enable":false}})");
    ASSERT_TRUE(eventually([&] { return core.output().find("ruvo: started") != std::string::npos; }));
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0);
}

}  // namespace
}  // namespace velmorandi::sim::testing
