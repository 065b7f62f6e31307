#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmorandi {

// What an error text the programs answer with means, in English, for the
// daemon's record: the meaning errorTexts (platform/error_texts.hpp) gives
// it, with the value of a text built around one. Nothing for a text the
// programs never give.
std::optional<std::string> errorMeaning(std::string_view text);

}  // namespace velmorandi
