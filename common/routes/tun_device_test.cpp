/*
 * Checks how netstat -rn text is turned into the one device that carries the takeover, and into
 * the set of blackhole routes that count as ours. Small builders write the tables line by line
 * under a header and ordinary system routes, and failure() folds a device or an error message into
 * one string to compare. Fixed cases come first; then random tables from TableMaker go both to the
 * reader and to a slower reading in namespace reference, and the two must give the same string.
 * Both sides have to judge in the same order, IPv4 before IPv6 and prefixes in list order, because
 * the first failure decides the message. A time limit on large tables and fixed cases for
 * blackholesShown close the set.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "platform/formats/text.hpp"

namespace velmorandi {
namespace {

// The messages are spelled out here instead of being taken from the shared error texts, so a
// change of wording there fails these tests. The reference throws the same three strings, which
// lets its result be compared with the reader's by plain equality.
constexpr const char* incomplete = "TUN 接管路由尚未完整建立，已保留切换保护";
constexpr const char* invalidInterface = "TUN 接管接口无效，已保留切换保护";
constexpr const char* inconsistent = "TUN 接管接口不一致，已保留切换保护";

// The takeover routes as macOS netstat prints their destinations.
const std::vector<std::string> abbreviatedV4{"1/9",  "1.128/9", "2",    "3",    "4/7",  "6/7",  "8/6",     "12/6",
                                             "16/5", "24/5",    "32/4", "48/4", "64/3", "96/3", "128.0/2", "192.0.0/2"};

// One table line with four columns: destination, gateway, flags, interface. The device fills both
// the gateway and the interface column, so the reader already finds it in the second one; a row
// whose device is only in the fourth comes from TableMaker.
std::string row(const std::string& destination, const std::string& device = "utun3",
                const std::string& flags = "UScg") {
    std::string padded = destination;
    // Pads to 19 characters as netstat does, but leaves at least one blank after a longer
    // destination: 25 characters become 26. Without that blank the destination and the gateway
    // would be read as one column and all later columns would shift.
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

// The default route runs over utun0 on purpose: it is a well-formed tunnel row, yet its device
// must not be gathered, because default is no takeover prefix. If it were, the result would be two
// devices. Capitals are applied to the destinations alone, since device names are compared with
// their case.
std::string ipv6Table(const std::string& device = "utun3", bool upperCase = false) {
    std::string table =
        "Routing tables\n\nInternet6:\n"
        "Destination                             Gateway                         Flags               Netif Expire\n"
        "default                                 fe80::%utun0                    UGcIg               utun0\n"
        "::/1                                    ::1                             UGScB                 lo0\n"
        "::1                                     ::1                             UHL                   lo0\n";
    for (const auto prefix : TransitionRoutes::tunV6) {
        std::string destination(prefix);
        // toupper is defined only for values of unsigned char and EOF, hence the cast before the
        // call.
        if (upperCase)
            for (char& c : destination) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        table += row(destination, device);
    }
    return table;
}

// A device gets the prefix "device " so that it cannot be mistaken for a message. Only Error is
// caught; another exception escapes and fails the test that called. The views must point at
// strings that live until the call returns, which temporaries in the same expression do.
std::string failure(std::string_view ipv4, std::optional<std::string_view> ipv6) {
    try {
        return "device " + TransitionRoutes::tunDevice(ipv4, ipv6);
    } catch (const Error& error) {
        return error.text;
    }
}

// The list is taken by value, so the shared abbreviatedV4 stays as it is and calls can be nested.
// The index is not checked and must lie within the list.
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
        // The optional string is turned into an optional view by hand; the view points into the
        // case itself, which outlives the call.
        EXPECT_EQ(failure(c.ipv4, c.ipv6 ? std::optional<std::string_view>(*c.ipv6) : std::nullopt), "device utun3")
            << c.name;
    }
}

TEST(TunDevice, ReadsTabsAndRunsOfBlanksAlike) {
    std::string table;
    // Each row starts with blanks, mixes tabs with spaces, ends in a tab and is followed by an
    // empty line. Leading blanks must not produce an empty destination, and a line without columns
    // must be skipped instead of ending the reading.
    for (const auto& destination : abbreviatedV4) table += "\t  " + destination + "\t\tutun7 \t UScg\t\t utun7\t\n\n";
    EXPECT_EQ(failure(table, std::nullopt), "device utun7");
}

TEST(TunDevice, AcceptsANumericSuffixOfAnyScript) {
    // The suffix is a number outside ASCII, so a check for the digits 0 to 9 would refuse it. The
    // device must come back with exactly the bytes of the table.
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

// The rules as plainly as they can be written: every row split and kept,
// every destination normalised as text. The one-pass reader must agree
// with it on any table, and must agree on netstat's bytes with what this
// makes of their decoding.
namespace reference {

// Runs of separators give no empty pieces, which suits rows, columns and dotted addresses alike:
// "1..128" split at the dot is 1 and 128. The list of separators must not be empty, as its first
// character is used below.
std::vector<std::string> split(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::string piece;
    // The separator added at the end flushes the last piece, so no extra step is needed after the
    // loop.
    for (const char c : std::string(text) + separators[0]) {
        if (separators.find(c) == std::string_view::npos) {
            piece += c;
        } else if (!piece.empty()) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    return pieces;
}

// The range is checked on the parsed value, so -1 and 300 are both refused, while the text of the
// piece is kept elsewhere for the comparison.
bool octet(const std::string& piece) {
    const auto value = signedDecimal(piece);
    return value && *value >= 0 && *value <= 255;
}

std::string lowercased(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Padded to four octets, each as written; nothing unless one to `most`.
std::optional<std::string> quad(const std::string& address, std::size_t most) {
    // Empty pieces are already gone here, so "1./9" has one piece and "4.0.0.0." has four.
    const auto pieces = split(address, ".");
    if (pieces.empty() || pieces.size() > most || !std::all_of(pieces.begin(), pieces.end(), octet))
        return std::nullopt;
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) text += (i ? "." : "") + (i < pieces.size() ? pieces[i] : "0");
    return text;
}

std::string normalised(const std::string& destination) {
    const auto slash = destination.find('/');
    const std::string address = destination.substr(0, slash);
    // The colon is looked for before the slash, so an IPv6 prefix is never split at dots. Only its
    // letters change: C000::/2 becomes c000::/2.
    if (address.find(':') != std::string::npos) return lowercased(destination);
    if (slash != std::string::npos && destination.find('/', slash + 1) == std::string::npos) {
        const auto full = quad(address, 4);
        return full ? *full + destination.substr(slash) : destination;
    }
    if (slash == std::string::npos) {
        if (const auto full = quad(address, 3)) {
            const int first = std::stoi(split(address, ".")[0]);
            // The class follows from the first octet: 2 gives /8, 128 gives /16, 192 gives /24.
            // From 224 on there is no natural length, and the destination stays as it was.
            if (first < 224) return *full + (first < 128 ? "/8" : first < 192 ? "/16" : "/24");
        }
    }
    return lowercased(destination);
}

// All rows are grouped by normalised destination first, and only then are the prefixes walked in
// list order. That makes the verdict independent of row order and lets the first failing prefix
// choose the error, as the one-pass reader must do as well. After a throw the set may be partly
// filled; outcome() drops it.
void verify(const std::string& table, const std::array<std::string_view, 16>& demanded,
            std::set<std::string>& devices) {
    std::map<std::string, std::vector<std::vector<std::string>>> rows;
    for (const auto& line : split(table, "\n")) {
        const auto columns = split(line, " \t");
        // A line of blanks has no first column, so the check must come before columns[0].
        if (!columns.empty()) rows[normalised(columns[0])].push_back(columns);
    }
    for (const auto prefix : demanded) {
        const auto matches = rows.find(std::string(prefix));
        if (matches == rows.end()) throw Error(incomplete, 1);
        for (const auto& row : matches->second) {
            // The count is tested first because row[2] exists only in a row of at least three
            // columns.
            if (row.size() < 4 || row[2].find('U') == std::string::npos) throw Error(invalidInterface, 1);
            // The search starts at the destination and stops at the first match. If that one has
            // no number after it, the row fails even when a later column holds a good device.
            const auto device =
                std::find_if(row.begin(), row.end(), [](const auto& c) { return c.starts_with("utun"); });
            if (device == row.end() || !numericText(device->substr(4))) throw Error(invalidInterface, 1);
            devices.insert(*device);
        }
    }
}

// Follows the order of tunDevice and returns the same form of string as failure(), so the two can
// be compared directly. Once verify has passed, the set holds at least one device, so a size other
// than 1 means that several were found.
std::string outcome(const std::string& ipv4, const std::optional<std::string>& ipv6) {
    try {
        std::set<std::string> devices;
        verify(ipv4, TransitionRoutes::tunV4, devices);
        if (ipv6) verify(*ipv6, TransitionRoutes::tunV6, devices);
        if (devices.size() != 1) throw Error(inconsistent, 1);
        return "device " + *devices.begin();
    } catch (const Error& error) {
        return error.text;
    }
}

}  // namespace reference

// Tables near a complete takeover: each route written in one of netstat's
// forms or a near miss, on one device or another, among rows of every
// shape, with blanks and bytes that are not UTF-8.
class TableMaker {
public:
    // A given seed repeats the same tables with the same standard library. The distributions and
    // std::shuffle may differ between libraries, so the tables can differ from one platform to
    // another.
    explicit TableMaker(unsigned seed) : random_(seed) {}

    std::string table(const std::array<std::string_view, 16>& demanded, const std::vector<std::string>& strays) {
        // One fault rate is drawn per table. A third of the tables get 0 on average, since with
        // faults in each table a complete takeover would seldom be reached.
        rate_ = std::array{0.0, 0.01, 0.05}[random_() % 3];
        // One device serves the whole table unless a fault replaces it in a row. One time in ten
        // it comes from the wider list, where it may have no valid number and spoil all the rows
        // at once.
        const std::string device = pick(chance(0.9) ? numbered : devices);
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < demanded.size(); ++i) {
            if (chance(rate_)) continue;
            // abbreviatedV4 is read with the index of the demanded prefix, so its entries must
            // stay in the order of tunV4. For IPv6 the second spelling is the prefix in capitals.
            const std::string written =
                demanded == TransitionRoutes::tunV6 ? upper(std::string(demanded[i])) : abbreviatedV4[i];
            const std::string destination = chance(rate_) ? pick(strays)
                                            : chance(0.5) ? std::string(demanded[i])
                                                          : written;
            lines.push_back(line(destination, chance(rate_) ? pick(devices) : device));
        }
        // Up to seven extra rows. Some of their destinations do normalise to a takeover prefix,
        // such as 1..128/9, and then add a second route that may be on another device.
        for (int n = static_cast<int>(random_() % 8); n > 0; --n) lines.push_back(line(pick(strays), pick(devices)));
        // Shuffling puts good and bad rows of one prefix in either order, which a reader that kept
        // only the first or the last row would get wrong.
        std::shuffle(lines.begin(), lines.end(), random_);
        std::string text;
        for (const auto& l : lines) text += l + (chance(0.1) ? "\n\n" : "\n");
        return text;
    }

private:
    std::string line(const std::string& destination, const std::string& device) {
        // A long gateway now and then puts the row's end on either side of
        // 64 bytes past its destination, where the reading of columns changes.
        const std::string gateway = chance(0.5)   ? device
                                    : chance(0.2) ? "link#" + std::string(20 + random_() % 60, '6')
                                                  : "link#6";
        std::vector<std::string> columns{destination, gateway,
                                         chance(rate_) ? pick(flags) : "UScg", device, "!"};
        // Usually the "!" is cut off and four columns remain. A fault leaves 0 to 5, so rows too
        // short for flags or interface occur, and even rows without a destination. For such an
        // empty row the trimming below finds no character, and npos + 1 wraps to 0, which clears
        // the text.
        columns.resize(chance(rate_) ? random_() % 6 : 4);
        std::string text = chance(0.1) ? " \t" : "";
        for (const auto& column : columns) text += column + pick(blanks);
        // The last column ends the row now and then.
        if (chance(0.3)) text.erase(text.find_last_not_of(" \t") + 1);
        return text;
    }
    static std::string upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    // The draw is below 1 and never below 0, so a rate of 0 is never true.
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    // The list must not be empty, because the remainder by its size would then be undefined.
    const std::string& pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }

    // These names all end in a valid number but are four different devices: names are compared
    // byte by byte, so utun03 is not utun3.
    const std::vector<std::string> numbered{"utun3", "utun5", "utun\xD9\xA3", "utun03"};
    const std::vector<std::string> devices{"utun3", "utun5", "utun\xD9\xA3", "utun",   "utunx",
                                           "UTUN3", "en0",   "utun3\xFF",    "utun03", "utun\xEF\xBF\xBD"};
    // Only a capital U counts as up, so Sc and u fail. In the last entry a broken byte stands
    // before the U and must not hide it.
    const std::vector<std::string> flags{"Sc", "U", "UGSc", "u", "\xC3U"};
    const std::vector<std::string> blanks{" ", "\t", "      ", " \t "};
    std::mt19937 random_;
    double rate_ = 0;  // of each fault, in the table being made
};

const std::vector<std::string> v4Strays{"01/9",
                                        "+1/9",
                                        "-0/8",
                                        "1..128/9",
                                        ".1/9",
                                        "1./9",
                                        "1.128.0/9",
                                        "1.128.0.0.0/9",
                                        "1.300/9",
                                        "2/08",
                                        "2/8/",
                                        "1/9\r",
                                        "1/9\xFF",
                                        "2/8",
                                        "2",
                                        "3.0",
                                        "12",
                                        "128",
                                        "128.0",
                                        "128.0/2",
                                        "192/2",
                                        "192.0.0.0/2",
                                        "192.168.1.23",
                                        "192.0.2.1",
                                        "224",
                                        "224.0/3",
                                        "10",
                                        "0001/9",
                                        "1/9x",
                                        "default",
                                        "0/1",
                                        "128.0/1",
                                        "16.0.0/5",
                                        "16/05",
                                        "64.0.0.0/3",
                                        "64.00/3",
                                        "6/7",
                                        "4/7",
                                        "4.0.0.0.",
                                        "255.255/1",
                                        "1.128",
                                        "1.128/09",
                                        "1.128/9",
                                        "1.2.3.4/9",
                                        "99999/9",
                                        "1:/9",
                                        "\xFF"
                                        "1/9",
                                        "8/6"};
// C000::/2 must match after lowering, while c000::/02 must not, since lengths are compared as
// text. A carriage return is no blank and stays part of the destination, so 1000::/5 followed by
// one is another prefix.
const std::vector<std::string> v6Strays{"C000::/2", "c000::/02", "100::/9",  "100::/9/",   "::/1",
                                        "default",  "8000::/2",  "1000::/5", "1000::/5\r", "fe80::%utun0",
                                        "c00::/6",  "C00::/6",   "4000::/3", "2/8"};

TEST(TunDevice, AgreesWithThePlainRulesOnTheBytesOfManyTables) {
    TableMaker maker(20261221);
    std::map<std::string, int> outcomes;
    for (int i = 0; i < 6000; ++i) {
        const std::string ipv4 = maker.table(TransitionRoutes::tunV4, v4Strays);
        // Only odd rounds have an IPv6 table, so both forms of the call are tried equally often.
        const std::optional<std::string> ipv6 =
            i % 2 ? std::optional<std::string>(maker.table(TransitionRoutes::tunV6, v6Strays)) : std::nullopt;
        // The reference gets the decoded text and the reader the raw bytes. Equal results show
        // that judging the bytes without decoding changes no verdict.
        const std::string expected = reference::outcome(
            decodeUTF8Lossy(ipv4), ipv6 ? std::optional<std::string>(decodeUTF8Lossy(*ipv6)) : std::nullopt);
        // The first disagreement stops the test and prints both tables, which can then be copied
        // into a fixed case.
        ASSERT_EQ(failure(ipv4, ipv6 ? std::optional<std::string_view>(*ipv6) : std::nullopt), expected)
            << "IPv4:\n"
            << ipv4 << "IPv6:\n"
            << ipv6.value_or("(none)");
        // All devices share one entry, so the map can hold that entry and the three messages, four
        // in all.
        ++outcomes[expected.starts_with("device") ? "device" : expected];
    }
    // Every verdict is reached often enough for the agreement to mean something.
    EXPECT_GE(outcomes.size(), 4u);
    for (const auto& [verdict, count] : outcomes) EXPECT_GE(count, 100) << verdict;
}

TEST(TunDevice, JudgesLargeTablesInLinearTime) {
    // Two mebibytes of rows, every one of them a match, then all of them
    // non-matching: either way each row is looked at once.
    std::string matching = ipv4Table(abbreviatedV4);
    while (matching.size() < (2u << 20) - 64) matching += row("2");
    std::string unrelated = ipv4Table(abbreviatedV4);
    while (unrelated.size() < (2u << 20) - 64) unrelated += row("10.1.2/24", "en0", "UGSc");

    // Building the tables is not timed. One limit covers both readings, and the steady clock does
    // not jump when the system time is set.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(matching, std::nullopt), "device utun3");
    EXPECT_EQ(failure(unrelated, std::nullopt), "device utun3");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The blackholes among the rows, as finish-switch's tables show them: a
// route is shown as ours only when each of its rows is one, so that the
// tables never stand for a look-up that would have said otherwise.
TEST(BlackholesShown, ShowsOnlyRowsThatAreOursInEveryColumn) {
    // Gateway and the remaining columns can be set apart, so a case can spoil one of them and keep
    // the others right.
    const auto blackhole = [](const std::string& destination, const std::string& gateway,
                              const std::string& rest = "UGScB                 lo0") {
        return destination + "    " + gateway + "    " + rest + "\n";
    };
    const std::string header = "Routing tables\n\nInternet:\nDestination        Gateway            Flags     Netif Expire\n";
    // The default route and the takeover row for 2 must not show up in the result, although both
    // sit in the same table.
    const std::string v4 = header + "default  192.168.1.1  UGScg  en0\n" + blackhole("0/1", "127.0.0.1") +
                           blackhole("128.0/1", "127.0.0.1") + row("2");
    const std::string v6 = "Routing tables\n\nInternet6:\n" + blackhole("::/1", "::1") + blackhole("8000::/1", "::1");
    const std::set<std::string> both{"0.0.0.0/1", "128.0.0.0/1"};
    const struct {
        const char* name;
        std::string ipv4;
        std::optional<std::string> ipv6;
        std::set<std::string> shown;
    } cases[] = {
        {"all four, as netstat abbreviates them", v4, v6, {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}},
        {"written in full", header + blackhole("0.0.0.0/1", "127.0.0.1") + blackhole("128.0.0.0/1", "127.0.0.1"),
         "Internet6:\n" + blackhole("8000::/1", "::1"), {"0.0.0.0/1", "128.0.0.0/1", "8000::/1"}},
        {"no IPv6 table read: none of its prefixes", v4, std::nullopt, both},
        {"a router's gateway", header + blackhole("0/1", "192.168.1.1") + blackhole("128.0/1", "127.0.0.1"), std::nullopt,
         {"128.0.0.0/1"}},
        {"the other family's loopback", header + blackhole("0/1", "::1"), "Internet6:\n" + blackhole("::/1", "127.0.0.1"),
         {}},
        {"no blackhole flag", header + blackhole("0/1", "127.0.0.1", "UGSc  lo0"), std::nullopt, {}},
        {"a blackhole on another interface", header + blackhole("0/1", "127.0.0.1", "UGScB  en0"), std::nullopt, {}},
        {"no interface column", header + blackhole("0/1", "127.0.0.1", "UGScB"), std::nullopt, {}},
        {"lo0 after columns of counters", header + blackhole("0/1", "127.0.0.1", "UGSB  0  0  lo0"), std::nullopt,
         {"0.0.0.0/1"}},
        {"a second row that is not ours", v4 + row("128.0/1"), v6 + row("::/1"), {"0.0.0.0/1", "8000::/1"}},
        {"each family's prefixes only in its own table", v6, v4, {}},
        {"a prefix of the takeover is none of them", header + blackhole("128.0/2", "127.0.0.1"), std::nullopt, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TransitionRoutes::blackholesShown(c.ipv4, c.ipv6 ? std::optional<std::string_view>(*c.ipv6)
                                                                   : std::nullopt),
                  c.shown)
            << c.name;
}

}  // namespace
}  // namespace velmorandi
