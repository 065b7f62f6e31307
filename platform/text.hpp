#pragma once

#include <string>
#include <string_view>

namespace velmorandi {

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD
// as the platform's decoder does.
std::string decodeUTF8Lossy(std::string_view bytes);

// True when `text` is non-empty valid UTF-8 and every character in it is a
// number (a Unicode decimal digit, letter number or other number).
bool numericText(std::string_view text);

}  // namespace velmorandi
