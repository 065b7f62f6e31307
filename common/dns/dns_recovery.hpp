#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmorandi {

// What a DNS takeover changed, journaled in dns-recovery.json before the
// system is touched.
struct DNSRecovery {
    std::string service;                // the network service's user-visible name
    std::vector<std::string> original;  // its servers before; empty when none were set
    std::vector<std::string> owned;     // the servers the takeover wrote

    friend bool operator==(const DNSRecovery&, const DNSRecovery&) = default;
};

// Compact JSON with the members "service", "original" and "owned". Throws
// Error{"NSCocoaErrorDomain", 4866} when a text is not UTF-8.
std::string encode(const DNSRecovery& record);

// Reads a journal: all three members required and typed, others ignored.
// Throws Error{"NSCocoaErrorDomain", 4864} for text that is not a JSON
// object, 4865 for a member that is missing or of another type.
DNSRecovery decodeDNSRecovery(std::string_view bytes);

}  // namespace velmorandi
