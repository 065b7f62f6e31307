#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorandi {

// `bytes` as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD
// as the platform's decoder does.
std::string decodeUTF8Lossy(std::string_view bytes);

// The same text up to `limit` bytes: decoding stops before the first code
// point that would pass it, so only the bytes it reaches are read.
std::string decodeUTF8Lossy(std::string_view bytes, std::size_t limit);

// True when `text` is non-empty valid UTF-8 and every character in it is a
// number (a Unicode decimal digit, letter number or other number).
bool numericText(std::string_view text);

// The length in bytes of the Unicode newline character at the start of
// `text` (line feed, vertical tab, form feed, carriage return, next line,
// line separator, paragraph separator), or 0.
std::size_t newlineLength(std::string_view text);

// A decimal integer: an optional "+" or "-" and one or more ASCII digits,
// nothing else, within the signed 64-bit range.
std::optional<std::int64_t> signedDecimal(std::string_view text);

// Whether `text`, as a whole, is a textual IPv4 or IPv6 address as the
// system's inet_pton reads it.
bool ipv4Address(std::string_view text);
bool ipv6Address(std::string_view text);

// The byte offsets at which the user-perceived characters (extended
// grapheme clusters) of `text` begin; invalid UTF-8 counts byte by byte.
std::vector<std::size_t> characterStarts(std::string_view text);

// `text` case-folded for case-insensitive comparison; empty when it is not
// valid UTF-8.
std::string caseFolded(std::string_view text);

}  // namespace velmorandi
