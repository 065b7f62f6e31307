// dnsServerLines on what networksetup -getdnsservers prints.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/dns/system_dns.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/formats/text.hpp"

// Each server that dnsServerLines returns must parse as an IPv4 or IPv6 address, occur verbatim in
// the input and contain no line break; an empty result passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const std::string_view output = fuzz::text(data, size);
    for (const std::string& server : dnsServerLines(output)) {
        fuzz::check(ipv4Address(server) || ipv6Address(server), "every server is an address");
        fuzz::check(output.find(server) != std::string_view::npos, "every server is text of the report");
        // Testing the suffix at each offset finds a break wherever it begins.
        for (std::size_t at = 0; at < server.size(); ++at)
            fuzz::check(newlineLength(std::string_view(server).substr(at)) == 0, "no server holds a line break");
    }
    return 0;
}
