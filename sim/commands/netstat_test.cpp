/*
 * Checks netstat at two levels: the destination column by calling netstatDestination directly, and
 * the whole listing by running the commands in a private network. The listing test first adds
 * routes with the route command and then reads them back through netstat, so it relies on both
 * commands.
 */
#include <net/if.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/commands/commands.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

TEST(NetstatDestination, AbbreviatesByAddressClass) {
    const struct {
        const char* prefix;
        const char* shown;
    } cases[] = {
        {"10.0.0.0/8", "10"},
        {"2.0.0.0/8", "2"},
        {"1.128.0.0/9", "1.128/9"},
        {"1.0.0.0/9", "1/9"},
        {"128.0.0.0/2", "128.0/2"},
        {"192.0.0.0/2", "192.0.0/2"},
        {"169.254.0.0/16", "169.254"},
        {"0.0.0.0/0", "default"},
        {"0.0.0.0/1", "0/1"},
        {"128.0.0.0/1", "128.0/1"},
        {"192.168.1.0/24", "192.168.1"},
        {"10.1.0.0/16", "10.1/16"},
        {"10.0.5.0/24", "10.0.5/24"},
        {"224.0.0.0/4", "224.0.0/4"},
        {"192.168.1.10/32", "192.168.1.10"},
        {"::/0", "default"},
        {"::/1", "::/1"},
        {"c000::/2", "c000::/2"},
        {"fd00::10/128", "fd00::10"},
    };
    for (const auto& c : cases) {
        const std::string text = c.prefix;
        const auto prefix = parsePrefix(text, text.find(':') == std::string::npos ? AF_INET : AF_INET6);
        // Stops the test here, since the next line dereferences the prefix.
        ASSERT_TRUE(prefix) << text;
        EXPECT_EQ(netstatDestination(*prefix), c.shown) << text;
    }
}

class NetstatTest : public PrivateNetwork {};

TEST_F(NetstatTest, PrintsTheKernelTableAsMacOSDoes) {
    for (const auto& add : {std::vector<std::string>{"-inet", "0.0.0.0/1", "127.0.0.1"},
                            std::vector<std::string>{"-inet6", "8000::/1", "::1"}}) {
        const Output added = simCommand({"route", "-n", "add", add[0], "-net", add[1], add[2], "-blackhole"});
        ASSERT_EQ(added.err, "");
    }
    // The index is looked up because the kernel assigns it. The expected row pads the name to 19
    // characters: link#2 is followed by 13 spaces.
    const std::string en0 = "link#" + std::to_string(if_nametoindex("en0"));
    const Output v4 = simCommand({"netstat", "-rn", "-f", "inet"});
    EXPECT_EQ(v4.status, 0);
    EXPECT_EQ(v4.out,
              "Routing tables\n"
              "\n"
              "Internet:\n"
              "Destination        Gateway            Flags               Netif Expire\n"
              "default            192.168.1.1        UGScg                 en0\n"
              "0/1                127.0.0.1          UGScB                 lo0\n"
              "192.168.1          " +
                  en0 + std::string(19 - en0.size(), ' ') + "UC                    en0\n");

    const Output v6 = simCommand({"netstat", "-rn", "-f", "inet6"});
    EXPECT_EQ(v6.status, 0);
    // Only the start and one row are compared, so further IPv6 routes in the table do not break
    // the test.
    EXPECT_THAT(v6.out, ::testing::StartsWith("Routing tables\n\nInternet6:\n"
                                              "Destination        Gateway            Flags               Netif Expire\n"
                                              "default            fd00::1            UGScg                 en0\n"));
    EXPECT_THAT(v6.out, ::testing::HasSubstr("\n8000::/1           ::1                UGScB                 lo0\n"));
}

TEST_F(NetstatTest, RefusesWhatItDoesNotSimulate) {
    // An unknown family and an unsupported option have different exit statuses.
    EXPECT_EQ(simCommand({"netstat", "-rn", "-f", "link"}).status, 1);
    EXPECT_EQ(simCommand({"netstat", "-an"}).status, 64);
}

}  // namespace
}  // namespace velmorandi::sim::testing
