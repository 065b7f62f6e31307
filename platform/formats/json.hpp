#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmorandi {

// Member order is kept, so a configuration reaches the core in the user's
// order and refusals are reported in document order.
using Json = nlohmann::ordered_json;

inline constexpr int maxJSONNesting = 512;

// Reads JSON text as the platform reader does: the top level must be an
// object or an array; invalid UTF-8, lone surrogates, numbers beyond the
// range of a double, trailing bytes, a raw NUL anywhere and nesting deeper
// than maxJSONNesting are refused. Of duplicate member names the first
// position and the last value count; a name is looked up in logarithmic
// time, however wide its object.
// Throws Error{cocoaErrorDomain, 3840} on any refusal, and when `abandoned`
// (asked every few thousand values as the text is read) says that nobody
// waits for the document any more.
Json readJSON(std::string_view text, const std::function<bool()>& abandoned = {});

enum class SlashEscaping { escaped, plain };

// Writes compact JSON with non-ASCII characters as UTF-8. With
// SlashEscaping::escaped every "/" is written "\/", as the platform writer
// does by default. Whole numbers stored as floating point are written as
// integers. Nothing when the writer refuses the value (a string that is not
// UTF-8, a number that is not finite).
std::optional<std::string> writeJSON(const Json& value, SlashEscaping slashes);

}  // namespace velmorandi
