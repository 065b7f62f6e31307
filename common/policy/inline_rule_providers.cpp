/*
 * Judges rule providers whose rules stand in the configuration itself. A provider's fixed shape is
 * checked first, then its behavior picks one of two text checks, for address ranges or for host
 * names, which every payload entry must pass. The checks share no state.
 */
#include "common/policy/inline_rule_providers.hpp"

#include "platform/formats/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

namespace velmorandi {
namespace {

bool label(std::string_view text) {
    if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool inlineProvider(const Json& entry) {
    // Exactly three members plus the three lookups below leave no room for an unknown one.
    if (!entry.is_object() || entry.size() != 3) return false;
    const auto type = entry.find("type");
    const auto behavior = entry.find("behavior");
    const auto payload = entry.find("payload");
    if (type == entry.end() || behavior == entry.end() || payload == entry.end()) return false;
    if (!type->is_string() || *type != "inline" || !behavior->is_string() || !payload->is_array()) return false;
    // get_ref below throws on a value that is not a string, so the types are settled first. An
    // empty payload passes.
    if (!std::all_of(payload->begin(), payload->end(), [](const Json& e) { return e.is_string(); })) return false;

    bool (*valid)(std::string_view);
    if (*behavior == "ipcidr")
        valid = cidr;
    else if (*behavior == "domain")
        valid = domain;
    else
        return false;
    return std::all_of(payload->begin(), payload->end(),
                       [valid](const Json& e) { return valid(e.get_ref<const std::string&>()); });
}

}  // namespace

bool inlineRuleProviders(const Json& value) {
    if (!value.is_object()) return false;
    return std::all_of(value.begin(), value.end(), inlineProvider);
}

bool cidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
    const std::string_view host = text.substr(0, slash);
    const auto length = signedDecimal(text.substr(slash + 1));
    if (!length || *length < 0) return false;
    if (*length <= 32 && ipv4Address(host)) return true;
    if (*length > 128) return false;
    return ipv6Address(host);
}

bool domain(std::string_view text) {
    // Only one prefix is dropped, and before the length check, so "+." does not count towards the
    // 253.
    if (text.starts_with("+.")) text.remove_prefix(2);
    if (text.empty() || text.size() > 253) return false;
    for (;;) {
        const auto dot = text.find('.');
        // With no dot left, substr takes the whole rest; "a." leaves an empty last label and is
        // refused.
        if (!label(text.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace velmorandi
