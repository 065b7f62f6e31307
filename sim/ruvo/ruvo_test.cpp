#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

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
