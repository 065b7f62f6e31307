#include "common/error_meanings.hpp"

#include "platform/error_texts.hpp"

namespace velmorandi {
namespace {

// The text that `text` holds where `pattern` has its placeholder, if the
// rest of the two are the same; a CODE is a decimal number.
std::optional<std::string_view> filling(std::string_view pattern, std::string_view text) {
    for (const std::string_view placeholder : textPlaceholders) {
        const std::size_t at = pattern.find(placeholder);
        if (at == std::string_view::npos) continue;
        const std::string_view before = pattern.substr(0, at), after = pattern.substr(at + placeholder.size());
        if (text.size() < before.size() + after.size() + 1 || !text.starts_with(before) || !text.ends_with(after))
            return std::nullopt;
        const std::string_view value = text.substr(before.size(), text.size() - before.size() - after.size());
        const std::string_view digits = value.starts_with('-') ? value.substr(1) : value;
        if (placeholder == "CODE" &&
            (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos))
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> errorMeaning(std::string_view text) {
    for (const auto& [pattern, meaning] : errorTexts) {
        if (pattern == text) return std::string(meaning);
        if (const auto value = filling(pattern, text)) return TextPattern{meaning}.filled(*value);
    }
    return std::nullopt;
}

}  // namespace velmorandi
