// One payload entry of an inline rule provider: cidr and domain on the
// input, and inlineRuleProviders on a provider of each behaviour holding it,
// which must judge the entry as the check of its behaviour does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/policy/inline_rule_providers.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/formats/json.hpp"

namespace velmorandi {
namespace {

bool providerAccepts(std::string_view behavior, std::string_view entry) {
    const Json providers{
        {"entries", {{"type", "inline"}, {"behavior", behavior}, {"payload", Json::array({std::string(entry)})}}}};
    return inlineRuleProviders(providers);
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const std::string_view entry = fuzz::text(data, size);
    const bool network = cidr(entry);
    const bool host = domain(entry);
    fuzz::check(providerAccepts("ipcidr", entry) == network, "an ipcidr provider judges its entry as cidr does");
    fuzz::check(providerAccepts("domain", entry) == host, "a domain provider judges its entry as domain does");
    fuzz::check(!(network && host), "no entry is both a network and a host name");
    return 0;
}
