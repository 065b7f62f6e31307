#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"

namespace velmorandi {
namespace {

constexpr const char* incomplete = "TUN 接管路由尚未完整建立，已保留切换保护";
constexpr const char* invalidInterface = "TUN 接管接口无效，已保留切换保护";
constexpr const char* inconsistent = "TUN 接管接口不一致，已保留切换保护";

// The takeover routes as macOS netstat prints their destinations.
const std::vector<std::string> abbreviatedV4{"1/9",  "1.128/9", "2",    "3",    "4/7",  "6/7",  "8/6",     "12/6",
                                             "16/5", "24/5",    "32/4", "48/4", "64/3", "96/3", "128.0/2", "192.0.0/2"};

std::string row(const std::string& destination, const std::string& device = "utun3",
                const std::string& flags = "UScg") {
    std::string padded = destination;
    padded.resize(std::max<std::size_t>(19, destination.size() + 1), ' ');
    return padded + device + "              " + flags + "                " + device + "\n";
}

std::string ipv4Table(const std::vector<std::string>& destinations, const std::string& device = "utun3") {
    std::string table =
        "Routing tables\n\nInternet:\n"
        "Destination        Gateway            Flags               Netif Expire\n"
        "default            192.168.1.1        UGScg                 en0       \n"
        "0/1                127.0.0.1          UGScB                 lo0\n"
        "127                127.0.0.1          UCS                   lo0       \n"
        "127.0.0.1          127.0.0.1          UH                    lo0       \n"
        "128.0/1            127.0.0.1          UGScB                 lo0\n"
        "169.254            link#6             UCS                   en0      !\n";
    for (const auto& destination : destinations) table += row(destination, device);
    return table;
}

std::string ipv6Table(const std::string& device = "utun3", bool upperCase = false) {
    std::string table =
        "Routing tables\n\nInternet6:\n"
        "Destination                             Gateway                         Flags               Netif Expire\n"
        "default                                 fe80::%utun0                    UGcIg               utun0\n"
        "::/1                                    ::1                             UGScB                 lo0\n"
        "::1                                     ::1                             UHL                   lo0\n";
    for (const auto prefix : TransitionRoutes::tunV6) {
        std::string destination(prefix);
        if (upperCase)
            for (char& c : destination) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        table += row(destination, device);
    }
    return table;
}

std::string failure(std::string_view ipv4, std::optional<std::string_view> ipv6) {
    try {
        return "device " + TransitionRoutes::tunDevice(ipv4, ipv6);
    } catch (const Error& error) {
        return error.domain;
    }
}

std::vector<std::string> replaced(std::vector<std::string> destinations, std::size_t index, std::string value) {
    destinations[index] = std::move(value);
    return destinations;
}

TEST(TunDevice, FindsTheDeviceOfACompleteTakeover) {
    const std::vector<std::string> fullForms(TransitionRoutes::tunV4.begin(), TransitionRoutes::tunV4.end());
    const std::vector<std::string> shortWithLength = replaced(replaced(abbreviatedV4, 2, "2/8"), 3, "3/8");
    const struct {
        const char* name;
        std::string ipv4;
        std::optional<std::string> ipv6;
    } cases[] = {
        {"abbreviated destinations, no IPv6", ipv4Table(abbreviatedV4), std::nullopt},
        {"full destinations", ipv4Table(fullForms), std::nullopt},
        {"lengths written out", ipv4Table(shortWithLength), std::nullopt},
        {"with IPv6", ipv4Table(abbreviatedV4), ipv6Table()},
        {"IPv6 in capitals", ipv4Table(abbreviatedV4), ipv6Table("utun3", true)},
        {"IPv6 table not examined when absent", ipv4Table(abbreviatedV4), std::nullopt},
        {"a second route on the same device", ipv4Table(abbreviatedV4) + row("2"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.ipv4, c.ipv6 ? std::optional<std::string_view>(*c.ipv6) : std::nullopt), "device utun3")
            << c.name;
    }
}

TEST(TunDevice, ReadsTabsAndRunsOfBlanksAlike) {
    std::string table;
    for (const auto& destination : abbreviatedV4) table += "\t  " + destination + "\t\tutun7 \t UScg\t\t utun7\t\n\n";
    EXPECT_EQ(failure(table, std::nullopt), "device utun7");
}

TEST(TunDevice, AcceptsANumericSuffixOfAnyScript) {
    EXPECT_EQ(failure(ipv4Table(abbreviatedV4, "utun\xD9\xA3"), std::nullopt), "device utun\xD9\xA3");
}

TEST(TunDevice, RefusesAnIncompleteOrForeignTakeover) {
    const std::string v4 = ipv4Table(abbreviatedV4);
    const std::string v6 = ipv6Table();
    const std::string v6Other = ipv6Table("utun5");
    const struct {
        const char* name;
        std::string ipv4;
        std::optional<std::string> ipv6;
        const char* expected;
    } cases[] = {
        {"64.0.0.0/3 missing", ipv4Table(replaced(abbreviatedV4, 12, "65/3")), std::nullopt, incomplete},
        {"abbreviation not taken for a length", ipv4Table(replaced(abbreviatedV4, 0, "1")), std::nullopt, incomplete},
        {"an octet above 255", ipv4Table(replaced(abbreviatedV4, 1, "1.300/9")), std::nullopt, incomplete},
        {"empty tables", "", std::nullopt, incomplete},
        {"IPv6 missing a prefix", v4, v6.substr(0, v6.rfind("c000::/2")), incomplete},
        {"a route through en0", ipv4Table(abbreviatedV4) + row("32/4", "en0"), std::nullopt, invalidInterface},
        {"a route that is not up", ipv4Table(abbreviatedV4) + "12/6 utun3 Sc utun3\n", std::nullopt, invalidInterface},
        {"a route with three columns", v4 + "96/3 utun3 U\n", std::nullopt, invalidInterface},
        {"utun without a number", ipv4Table(abbreviatedV4, "utun"), std::nullopt, invalidInterface},
        {"utun with a letter", ipv4Table(abbreviatedV4, "utunx"), std::nullopt, invalidInterface},
        {"utun with a sign", ipv4Table(abbreviatedV4, "utun-1"), std::nullopt, invalidInterface},
        {"capital UTUN", ipv4Table(abbreviatedV4, "UTUN3"), std::nullopt, invalidInterface},
        {"IPv4 and IPv6 on different devices", v4, v6Other, inconsistent},
        {"a stray second device", v4 + row("2", "utun5"), std::nullopt, inconsistent},
        {"IPv4 judged before IPv6", ipv4Table(replaced(abbreviatedV4, 5, "7/7")), v6Other, incomplete},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.ipv4, c.ipv6 ? std::optional<std::string_view>(*c.ipv6) : std::nullopt), c.expected)
            << c.name;
    }
}

TEST(TunDevice, JudgesLargeTablesInLinearTime) {
    // Two mebibytes of rows, every one of them a match, then all of them
    // non-matching: either way each row is looked at once.
    std::string matching = ipv4Table(abbreviatedV4);
    while (matching.size() < (2u << 20) - 64) matching += row("2");
    std::string unrelated = ipv4Table(abbreviatedV4);
    while (unrelated.size() < (2u << 20) - 64) unrelated += row("10.1.2/24", "en0", "UGSc");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(matching, std::nullopt), "device utun3");
    EXPECT_EQ(failure(unrelated, std::nullopt), "device utun3");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmorandi
