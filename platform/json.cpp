#include "platform/json.hpp"

#include <cmath>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

Error parseError() {
    return Error(std::string(cocoaErrorDomain), propertyListReadCorruptError);
}

// Thrown from the parser callback to abandon a document as soon as it breaks
// a rule that nlohmann's reader does not enforce itself.
struct Refused {};

bool nestingOrNumberRefused(int depth, Json::parse_event_t event, const Json& parsed) {
    switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // depth counts the containers already open around this one
            return depth >= maxJSONNesting;
        case Json::parse_event_t::value:
            return parsed.is_number_float() && !std::isfinite(parsed.get<double>());
        default:
            return false;
    }
}

// Whole numbers held as floating point become integers, as the platform
// writer prints them; a value it cannot print makes the whole write fail.
bool normalised(Json& value) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number)) return false;
        if (number == std::trunc(number) && std::fabs(number) < 9.0e15) value = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_structured()) {
        for (auto& element : value)
            if (!normalised(element)) return false;
    }
    return true;
}

}  // namespace

Json readJSON(std::string_view text) {
    // The library's lexer takes a raw NUL for the end of the input and would
    // accept whatever follows it; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) throw parseError();
    Json value;
    try {
        value = Json::parse(
            text.begin(), text.end(),
            [](int depth, Json::parse_event_t event, Json& parsed) {
                if (nestingOrNumberRefused(depth, event, parsed)) throw Refused{};
                return true;
            },
            /*allow_exceptions=*/false);
    } catch (const Refused&) {
        throw parseError();
    }
    if (value.is_discarded() || !value.is_structured()) throw parseError();
    return value;
}

std::optional<std::string> writeJSON(const Json& value, SlashEscaping slashes) {
    Json copy = value;
    if (!normalised(copy)) return std::nullopt;
    std::string text;
    try {
        text = copy.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        return std::nullopt;
    }
    if (slashes == SlashEscaping::plain) return text;
    // "/" is no structural character of JSON, so every one stands inside a string.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace velmorandi
