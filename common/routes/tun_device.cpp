// netstat -rn's tables read row by row: TransitionRoutes::tunDevice, the
// takeover's device, and TransitionRoutes::blackholesShown, the protection
// routes among them. A row is columns between blanks (spaces and tabs); its
// first column is the destination. The bytes are judged as their UTF-8 decoding would be,
// without being decoded: every byte that separates or is compared is ASCII,
// which no byte of an invalid sequence is, and a device's number must be
// valid text.

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/formats/text.hpp"

namespace velmorandi {
namespace {

bool columnBlank(char c) {
    return c == ' ' || c == '\t';
}

// The next column of `row`, taken off its front; empty when none is left.
std::string_view nextColumn(std::string_view& row) {
    std::size_t start = 0;
    while (start < row.size() && columnBlank(row[start])) ++start;
    std::size_t end = start;
    while (end < row.size() && !columnBlank(row[end])) ++end;
    const std::string_view column = row.substr(start, end - start);
    row.remove_prefix(end);
    return column;
}

std::string asciiLowercased(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// A decimal from 0 to 255: ASCII digits after an optional sign, so that
// with "-" only zero is one. Leading zeros are allowed.
std::optional<int> octet(std::string_view piece) {
    const bool negative = piece.starts_with('-');
    if (negative || piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    int value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

// Appends to `text` the dotted pieces of `address`, each as written, empty
// ones dropped, then ".0" for each piece short of four, and gives the value
// of the first piece; nothing unless there are one to `most` pieces, each an
// octet.
std::optional<int> appendDottedQuad(std::string_view address, std::size_t most, std::string& text) {
    std::optional<int> first;
    std::size_t pieces = 0;
    for (std::size_t start = 0; start <= address.size();) {
        const std::size_t end = std::min(address.find('.', start), address.size());
        const std::string_view piece = address.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const auto value = octet(piece);
        if (!value || ++pieces > most) return std::nullopt;
        if (pieces == 1)
            first = value;
        else
            text += '.';
        text += piece;
    }
    if (!first) return std::nullopt;
    for (; pieces < 4; ++pieces) text += ".0";
    return first;
}

// A destination as the takeover prefixes are written. netstat abbreviates
// IPv4 destinations: trailing zero octets are left out (1.128/9 is
// 1.128.0.0/9), and so is a length equal to the natural one of the address
// class (2 is 2.0.0.0/8, 169.254 is 169.254.0.0/16). IPv6 destinations, and
// whatever is neither, are compared in lower case.
std::string normalised(std::string_view destination) {
    const std::size_t slash = destination.find('/');
    const std::string_view address = destination.substr(0, slash);
    if (address.find(':') != std::string_view::npos) return asciiLowercased(destination);
    std::string text;
    if (slash == std::string_view::npos) {
        const auto first = appendDottedQuad(address, 3, text);
        if (first && *first < 224) {
            text += *first < 128 ? "/8" : *first < 192 ? "/16" : "/24";
            return text;
        }
    } else if (destination.find('/', slash + 1) == std::string_view::npos) {
        if (!appendDottedQuad(address, 4, text)) return std::string(destination);
        text += destination.substr(slash);
        return text;
    }
    return asciiLowercased(destination);
}

// The device of a takeover route, past its destination: the row has at
// least four columns, the third (the flags) holds U, and the first column
// that begins with "utun", the destination included, has a number after it.
std::optional<std::string_view> routeDevice(std::string_view destination, std::string_view rest) {
    std::size_t count = 1;
    bool up = false;
    std::optional<std::string_view> device;
    if (destination.starts_with("utun")) device = destination;
    while (count < 4 || !device) {
        const std::string_view column = nextColumn(rest);
        if (column.empty()) break;
        if (++count == 3) up = column.find('U') != std::string_view::npos;
        if (!device && column.starts_with("utun")) device = column;
    }
    if (count < 4 || !up || !device || !numericText(device->substr(4))) return std::nullopt;
    return device;
}

// Calls visit(i, destination, rest) for each row of `table` whose
// destination is candidates[i], in table order; `rest` is what follows the
// destination.
template <std::size_t N, typename Visit>
void forRowsOf(std::string_view table, const std::array<std::string_view, N>& candidates, Visit visit) {
    while (!table.empty()) {
        const std::size_t newline = std::min(table.find('\n'), table.size());
        std::string_view row = table.substr(0, newline);
        table.remove_prefix(std::min(newline + 1, table.size()));

        const std::string_view destination = nextColumn(row);
        if (destination.empty()) continue;
        const auto prefix = std::find(candidates.begin(), candidates.end(), normalised(destination));
        if (prefix != candidates.end()) visit(static_cast<std::size_t>(prefix - candidates.begin()), destination, row);
    }
}

// Adds to `devices` the device of every row whose destination is one of
// `demanded`. Each prefix needs a row, and every row of it must be a route
// through a device; the first prefix in list order that fails decides the
// error.
void verify(std::string_view table, const std::array<std::string_view, 16>& demanded,
            std::set<std::string_view>& devices) {
    enum class Seen { no, passed, failed };
    std::array<Seen, 16> seen{};
    forRowsOf(table, demanded, [&](std::size_t i, std::string_view destination, std::string_view rest) {
        const auto device = routeDevice(destination, rest);
        if (device) devices.insert(*device);
        seen[i] = device && seen[i] != Seen::failed ? Seen::passed : Seen::failed;
    });
    for (const Seen outcome : seen) {
        if (outcome == Seen::no) throw Error(takeoverIncomplete, 1);
        if (outcome == Seen::failed) throw Error(takeoverInvalidInterface, 1);
    }
}

// Whether the rest of a row, past its destination, is a protection route of
// ours: the gateway `gateway`, flags (the third column) with B, the
// blackhole flag, and lo0 among the columns after them.
bool ourBlackhole(std::string_view rest, std::string_view gateway) {
    if (nextColumn(rest) != gateway || nextColumn(rest).find('B') == std::string_view::npos) return false;
    for (std::string_view column = nextColumn(rest); !column.empty(); column = nextColumn(rest))
        if (column == "lo0") return true;
    return false;
}

// Adds to `shown` each of `candidates` (the protection prefixes of the
// table's family, with their gateway) that has rows in `table`, all ours.
void collectBlackholes(std::string_view table, std::string_view gateway,
                       const std::array<std::string_view, 2>& candidates, std::set<std::string>& shown) {
    enum class Seen { no, ours, other };
    std::array<Seen, 2> seen{};
    forRowsOf(table, candidates, [&](std::size_t i, std::string_view, std::string_view rest) {
        seen[i] = ourBlackhole(rest, gateway) && seen[i] != Seen::other ? Seen::ours : Seen::other;
    });
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (seen[i] == Seen::ours) shown.emplace(candidates[i]);
}

}  // namespace

std::set<std::string> TransitionRoutes::blackholesShown(std::string_view ipv4, std::optional<std::string_view> ipv6) {
    static_assert(protectionPrefixes[0] == "0.0.0.0/1" && protectionPrefixes[2] == "::/1");
    std::set<std::string> shown;
    collectBlackholes(ipv4, "127.0.0.1", {protectionPrefixes[0], protectionPrefixes[1]}, shown);
    if (ipv6) collectBlackholes(*ipv6, "::1", {protectionPrefixes[2], protectionPrefixes[3]}, shown);
    return shown;
}

std::string TransitionRoutes::tunDevice(std::string_view ipv4, std::optional<std::string_view> ipv6) {
    std::set<std::string_view> devices;
    verify(ipv4, tunV4, devices);
    if (ipv6) verify(*ipv6, tunV6, devices);
    if (devices.size() != 1) throw Error(takeoverInconsistent, 1);
    return std::string(*devices.begin());
}

}  // namespace velmorandi
