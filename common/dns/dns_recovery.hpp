#pragma once

#include <optional>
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
    // The service's key in the network preferences, which a rename leaves as
    // it is; none in a journal written without it.
    std::optional<std::string> serviceID = std::nullopt;

    friend bool operator==(const DNSRecovery&, const DNSRecovery&) = default;
};

// Compact JSON with the members "service", "original", "owned" and, when the
// record has one, "serviceID". Throws Error{"NSCocoaErrorDomain", 4866} when
// a text is not UTF-8.
std::string encode(const DNSRecovery& record);

// Reads a journal: the first three members required and typed, others
// ignored; a "serviceID" that is not text counts as absent, so one odd
// member cannot keep a journal from its restore. Throws
// Error{"NSCocoaErrorDomain", 4864} for text that is not a JSON object, 4865
// for a member that is missing or of another type.
DNSRecovery decodeDNSRecovery(std::string_view bytes);

}  // namespace velmorandi
