// readJSON against a second, independent strict reader: both accept or both
// refuse, and what both accept holds the same value - the same members in
// the same order, the same strings, the same numbers of the same kind
// (integers as integers, doubles to the bit).
//
// Where our reader departs from a plain strict reader by a rule of its own,
// the other reader's verdict is adjusted below, and only there:
//   - the top level must be an object or an array; the other reads any value;
//   - nesting deeper than maxJSONNesting is refused; the other allows 1024;
//   - a UTF-8 byte-order mark before the text is passed over, as the platform
//     reader does; the other refuses it;
//   - an integer beyond 64 bits is read as the nearest double, as the same
//     digits followed by "e0" are; the other refuses it;
//   - of repeated member names the first position and the last value count;
//     the other keeps every member.
// Both refuse lone surrogates, numbers beyond the range of a double and a
// raw NUL; those need no exception.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/formats/json.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool numberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether the token, a run of digits after an optional minus, names an
// integer beyond the range of int64 (negative) or uint64 (otherwise).
bool beyond64Bits(std::string_view token) {
    const bool negative = token.starts_with('-');
    if (negative) token.remove_prefix(1);
    if (token.empty()) return false;
    for (const char c : token)
        if (c < '0' || c > '9') return false;
    const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
    if (token.size() != largest.size()) return token.size() > largest.size();
    return token > largest;
}

// The text with "e0" after every integer token beyond 64 bits that stands
// outside a string, or nothing when there is none. The insertion makes no
// invalid token valid: an integer token with a leading zero stays invalid.
std::optional<std::string> integersAsDoubles(std::string_view text) {
    std::string result;
    bool changed = false;
    bool inString = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (inString) {
            result += c;
            if (c == '\\' && i + 1 < text.size()) {
                result += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') inString = false;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            result += c;
            ++i;
            continue;
        }
        if (!numberByte(c)) {
            result += c;
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && numberByte(text[end])) ++end;
        const std::string_view token = text.substr(i, end - i);
        result += token;
        if (beyond64Bits(token)) {
            result += "e0";
            changed = true;
        }
        i = end;
    }
    if (!changed) return std::nullopt;
    return result;
}

// Containers nested in `value`, itself included.
std::size_t nesting(simdjson::dom::element value) {
    std::size_t deepest = 0;
    if (value.is_array()) {
        for (const auto element : value.get_array()) deepest = std::max(deepest, nesting(element));
        return deepest + 1;
    }
    if (value.is_object()) {
        for (const auto field : value.get_object()) deepest = std::max(deepest, nesting(field.value));
        return deepest + 1;
    }
    return 0;
}

bool sameNumber(const Json& ours, simdjson::dom::element theirs) {
    using Type = simdjson::dom::element_type;
    switch (theirs.type()) {
        case Type::INT64:
            if (ours.is_number_unsigned()) return std::int64_t(theirs) >= 0 &&
                                                  ours.get<std::uint64_t>() == std::uint64_t(std::int64_t(theirs));
            return ours.is_number_integer() && ours.get<std::int64_t>() == std::int64_t(theirs);
        case Type::UINT64:
            return ours.is_number_unsigned() && ours.get<std::uint64_t>() == std::uint64_t(theirs);
        case Type::DOUBLE:
            return ours.is_number_float() &&
                   std::bit_cast<std::uint64_t>(ours.get<double>()) == std::bit_cast<std::uint64_t>(double(theirs));
        default:
            return false;
    }
}

bool same(const Json& ours, simdjson::dom::element theirs);

// Of repeated names the first position and the last value: the members as
// our reader keeps them, found plainly.
bool sameObject(const Json& ours, simdjson::dom::object theirs) {
    std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
    std::map<std::string_view, std::size_t> positions;
    for (const auto field : theirs) {
        const auto [found, added] = positions.emplace(field.key, members.size());
        if (added)
            members.emplace_back(field.key, field.value);
        else
            members[found->second].second = field.value;
    }
    if (!ours.is_object() || ours.size() != members.size()) return false;
    std::size_t position = 0;
    for (const auto& [name, value] : ours.items()) {
        if (name != members[position].first || !same(value, members[position].second)) return false;
        ++position;
    }
    return true;
}

bool same(const Json& ours, simdjson::dom::element theirs) {
    using Type = simdjson::dom::element_type;
    switch (theirs.type()) {
        case Type::NULL_VALUE:
            return ours.is_null();
        case Type::BOOL:
            return ours.is_boolean() && ours.get<bool>() == bool(theirs);
        case Type::STRING:
            return ours.is_string() && ours.get_ref<const std::string&>() == std::string_view(theirs);
        case Type::ARRAY: {
            if (!ours.is_array()) return false;
            const simdjson::dom::array elements = theirs;
            if (ours.size() != elements.size()) return false;
            std::size_t index = 0;
            for (const auto element : elements)
                if (!same(ours[index++], element)) return false;
            return true;
        }
        case Type::OBJECT:
            return sameObject(ours, theirs);
        default:
            return sameNumber(ours, theirs);
    }
}

std::optional<Json> ourReading(std::string_view text) {
    try {
        return readJSON(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    static simdjson::dom::parser parser;
    const std::string_view text = fuzz::text(data, size);
    const std::optional<Json> ours = ourReading(text);

    std::string_view plain = text;
    if (plain.starts_with(byteOrderMark)) plain.remove_prefix(byteOrderMark.size());
    const std::optional<std::string> widened = integersAsDoubles(plain);
    const simdjson::padded_string padded(widened ? std::string_view(*widened) : plain);
    simdjson::dom::element theirs;
    if (parser.parse(padded).get(theirs) != simdjson::SUCCESS) {
        fuzz::check(!ours, "what the strict reader refuses is refused");
        return 0;
    }
    if (!theirs.is_array() && !theirs.is_object()) {
        fuzz::check(!ours, "a value other than an object or an array is refused at the top");
        return 0;
    }
    if (nesting(theirs) > static_cast<std::size_t>(maxJSONNesting)) {
        fuzz::check(!ours, "nesting beyond the limit is refused");
        return 0;
    }
    fuzz::check(ours.has_value(), "what the strict reader accepts is accepted");
    fuzz::check(same(*ours, theirs), "both readers hold the same value");
    return 0;
}
