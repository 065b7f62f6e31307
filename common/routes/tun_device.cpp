#include <algorithm>
#include <optional>
#include <unordered_map>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view incompleteMessage = "TUN 接管路由尚未完整建立，已保留切换保护";
constexpr std::string_view invalidInterfaceMessage = "TUN 接管接口无效，已保留切换保护";
constexpr std::string_view inconsistentMessage = "TUN 接管接口不一致，已保留切换保护";

using Row = std::vector<std::string_view>;

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> pieces;
    std::size_t start = text.find_first_not_of(separators);
    while (start != std::string_view::npos) {
        const std::size_t end = text.find_first_of(separators, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? end : text.find_first_not_of(separators, end);
    }
    return pieces;
}

// An unsigned 8-bit decimal number: digits after an optional sign, 0 to 255,
// so that with "-" only zero qualifies.
std::optional<int> octet(std::string_view piece) {
    const auto value = signedDecimal(piece);
    if (!value || *value < 0 || *value > 255) return std::nullopt;
    return static_cast<int>(*value);
}

// The dotted pieces of an IPv4 destination padded to a full address, or
// nothing when they are not one to four octets.
std::optional<std::string> dottedQuad(std::string_view address, std::size_t maxPieces, int* firstOctet = nullptr) {
    const auto pieces = split(address, ".");
    if (pieces.empty() || pieces.size() > maxPieces) return std::nullopt;
    std::string quad;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < pieces.size()) {
            const auto value = octet(pieces[i]);
            if (!value) return std::nullopt;
            if (i == 0 && firstOctet) *firstOctet = *value;
        }
        if (i > 0) quad += '.';
        quad += i < pieces.size() ? std::string(pieces[i]) : "0";
    }
    return quad;
}

std::string lowercased(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

// netstat abbreviates IPv4 destinations: trailing zero octets are left out
// (1.128/9 is 1.128.0.0/9), and so is a length equal to the natural one of
// the address class (2 is 2.0.0.0/8, 169.254 is 169.254.0.0/16).
std::string normalisedDestination(std::string_view destination) {
    const auto slash = destination.find('/');
    const bool onePrefixLength =
        slash != std::string_view::npos && destination.find('/', slash + 1) == std::string_view::npos;
    const std::string_view address = destination.substr(0, slash);
    if (address.find(':') != std::string_view::npos) return lowercased(destination);

    if (onePrefixLength) {
        const auto quad = dottedQuad(address, 4);
        return quad ? *quad + "/" + std::string(destination.substr(slash + 1)) : std::string(destination);
    }
    if (slash == std::string_view::npos) {
        int first = 0;
        if (const auto quad = dottedQuad(address, 3, &first)) {
            if (first < 128) return *quad + "/8";
            if (first < 192) return *quad + "/16";
            if (first < 224) return *quad + "/24";
        }
    }
    return lowercased(destination);
}

}  // namespace

void TransitionRoutes::verify(std::string_view table, const std::array<std::string_view, 16>& demanded,
                              std::set<std::string>& devices) {
    std::unordered_map<std::string, std::vector<Row>> rowsByDestination;
    for (const auto line : split(table, "\n")) {
        Row columns = split(line, " \t");
        if (columns.empty()) continue;
        std::string destination = normalisedDestination(columns.front());
        rowsByDestination[std::move(destination)].push_back(std::move(columns));
    }

    for (const auto prefix : demanded) {
        const auto matches = rowsByDestination.find(std::string(prefix));
        if (matches == rowsByDestination.end()) throw Error(std::string(incompleteMessage), 1);
        for (const Row& row : matches->second) {
            if (row.size() < 4 || row[2].find('U') == std::string_view::npos)
                throw Error(std::string(invalidInterfaceMessage), 1);
            const auto device = std::find_if(row.begin(), row.end(),
                                             [](std::string_view column) { return column.starts_with("utun"); });
            if (device == row.end() || !numericText(device->substr(4)))
                throw Error(std::string(invalidInterfaceMessage), 1);
            devices.emplace(*device);
        }
    }
}

std::string TransitionRoutes::tunDevice(std::string_view ipv4, std::optional<std::string_view> ipv6) {
    std::set<std::string> devices;
    verify(ipv4, tunV4, devices);
    if (ipv6) verify(*ipv6, tunV6, devices);
    if (devices.size() != 1) throw Error(std::string(inconsistentMessage), 1);
    return *devices.begin();
}

}  // namespace velmorandi
