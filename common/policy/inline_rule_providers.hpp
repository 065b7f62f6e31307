#pragma once

#include <string_view>

#include "platform/formats/json.hpp"

namespace velmorandi {

// True when `value` is an object each of whose members is an inline provider:
// exactly "type" = "inline", "behavior" = "ipcidr" or "domain", and a
// "payload" array of strings each valid for the behaviour.
bool inlineRuleProviders(const Json& value);

// An "ipcidr" entry: an IPv4 address with a length of 0 to 32, or an IPv6
// address with a length of 0 to 128, joined by "/". Host bits may be set.
bool cidr(std::string_view text);

// A "domain" entry: a host name of ASCII letters, digits and inner hyphens,
// optionally preceded by "+.".
bool domain(std::string_view text);

}  // namespace velmorandi
