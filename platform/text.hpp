#pragma once

#include <cstddef>
#include <string>
#include <vector>
#include <string_view>

namespace velmorandi {

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD
// as the platform's decoder does.
std::string decodeUTF8Lossy(std::string_view bytes);

// True when `text` is non-empty valid UTF-8 and every character in it is a
// number (a Unicode decimal digit, letter number or other number).
bool numericText(std::string_view text);

// The byte offsets at which the user-perceived characters (extended
// grapheme clusters) of `text` begin; invalid UTF-8 counts byte by byte.
std::vector<std::size_t> characterStarts(std::string_view text);

// `text` case-folded for case-insensitive comparison; empty when it is not
// valid UTF-8.
std::string caseFolded(std::string_view text);

}  // namespace velmorandi
