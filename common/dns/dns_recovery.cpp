/*
 * Turns a DNSRecovery into journal text and back. Decoding parses first and then checks the
 * members one by one, so a record is returned only once its three required members have passed.
 * The error code tells the stage that refused the input.
 */
#include "common/dns/dns_recovery.hpp"

#include "platform/error.hpp"
#include "platform/formats/json.hpp"

namespace velmorandi {
namespace {

constexpr int coderReadCorruptError = 4864;
constexpr int coderValueNotFoundError = 4865;
constexpr int coderInvalidValueError = 4866;

Error decodingError(int code) {
    return Error(std::string(cocoaErrorDomain), code);
}

// The result refers into `object`, which must outlive it. A member that is present but null is
// found here and left to the caller's type check.
const Json& member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) throw decodingError(coderValueNotFoundError);
    return *found;
}

// One element that is not a string refuses the whole array instead of being skipped, since a
// shortened list would pass for a complete one.
std::vector<std::string> strings(const Json& value) {
    if (!value.is_array()) throw decodingError(coderValueNotFoundError);
    std::vector<std::string> list;
    for (const auto& element : value) {
        if (!element.is_string()) throw decodingError(coderValueNotFoundError);
        list.push_back(element.get<std::string>());
    }
    return list;
}

}  // namespace

std::string encode(const DNSRecovery& record) {
    Json object{{"service", record.service}, {"original", record.original}, {"owned", record.owned}};
    if (record.serviceID) object["serviceID"] = *record.serviceID;
    const auto text = writeJSON(object, SlashEscaping::plain);
    if (!text) throw decodingError(coderInvalidValueError);  // a text that is not UTF-8
    return *text;
}

DNSRecovery decodeDNSRecovery(std::string_view bytes) {
    Json object;
    try {
        object = readJSON(bytes);
    } catch (const Error&) {
        // Replaces the parser's own error, so unparsable text and valid JSON such as [] fail with
        // the same code.
        throw decodingError(coderReadCorruptError);
    }
    if (!object.is_object()) throw decodingError(coderReadCorruptError);
    const Json& service = member(object, "service");
    if (!service.is_string()) throw decodingError(coderValueNotFoundError);
    DNSRecovery record{service.get<std::string>(), strings(member(object, "original")),
                       strings(member(object, "owned")), std::nullopt};
    // Absent from journals written before services were known by identifier;
    // one of another type is read as absent, and the service found by name.
    if (const auto identifier = object.find("serviceID"); identifier != object.end() && identifier->is_string())
        record.serviceID = identifier->get<std::string>();
    return record;
}

}  // namespace velmorandi
