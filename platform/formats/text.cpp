/*
 * Decodes, classifies and parses untrusted text, by hand for lossy UTF-8, newlines and decimals,
 * and through utf8proc or inet_pton for the rest. Both decoding overloads walk the input with
 * sequenceLength, whose sign tells a valid sequence from an invalid prefix. The address checks
 * share textualAddress. No state outlives a call, so the functions can be called in any order.
 */
#include "platform/formats/text.hpp"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>

#include <cstdlib>

namespace velmorandi {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `bytes`, or, when
// there is none, minus the length of its maximal invalid prefix.
int sequenceLength(std::string_view bytes) {
    // Char may be signed, and then bytes from 0x80 up would compare as negative. The view must not
    // be empty, since the first byte is read without a check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to -1. C0 AF
    // therefore gives two invalid parts of one byte each.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A lower second byte would be an overlong form of a code point below U+0800.
        if (lead == 0xE0) low = 0xA0;
        // ED A0 and above would encode the surrogates, from U+D800 on.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Again against overlong forms, here of code points below U+10000.
        if (lead == 0xF0) low = 0x90;
        // F4 90 and above would pass U+10FFFF, the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // Input that ends early counts as one invalid part: E4 B8 at the end gives -2.
        if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
        const unsigned char next = byte(static_cast<std::size_t>(i));
        const bool valid = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        // The offending byte is left out of the count because it may begin a sequence of its own:
        // E4 B8 78 gives -2, and the next call reads 78 as "x".
        if (!valid) return -i;
    }
    return length;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
    // npos is the largest size_t, so the limit is never reached.
    return decodeUTF8Lossy(bytes, std::string::npos);
}

std::string decodeUTF8Lossy(std::string_view bytes, std::size_t limit) {
    std::string text;
    // Only a first guess: one invalid byte becomes three, so the text can outgrow the input.
    text.reserve(std::min(bytes.size(), limit));
    while (!bytes.empty()) {
        const int length = sequenceLength(bytes);
        const std::string_view character =
            length > 0 ? bytes.substr(0, static_cast<std::size_t>(length)) : replacementCharacter;
        // The text never exceeds the limit, so the subtraction cannot wrap, whereas adding to the
        // text size could pass npos. With limit 5, FF FF yields one U+FFFD: 3 bytes are used and
        // the next 3 exceed the 2 left. The loop ends here instead of skipping, so the result is a
        // true prefix of the full decoding.
        if (character.size() > limit - text.size()) break;
        text.append(character);
        // The length is never 0, as the shortest results are 1 and -1, so each round consumes
        // input and the loop ends.
        bytes.remove_prefix(static_cast<std::size_t>(length > 0 ? length : -length));
    }
    return text;
}

bool numericText(std::string_view text) {
    if (text.empty()) return false;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t offset = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (offset < size) {
        utf8proc_int32_t codepoint = 0;
        const utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &codepoint);
        // A negative length reports invalid UTF-8, which makes the whole text non-numeric.
        if (length <= 0) return false;
        const utf8proc_category_t category = utf8proc_category(codepoint);
        // A combining mark has a category of its own, so "1" followed by U+0301 is refused
        // although it looks like one character.
        if (category != UTF8PROC_CATEGORY_ND && category != UTF8PROC_CATEGORY_NL && category != UTF8PROC_CATEGORY_NO)
            return false;
        offset += length;
    }
    return true;
}

std::size_t newlineLength(std::string_view text) {
    if (text.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(text.front());
    // CR LF is not taken as a pair: the result is 1 for the CR, and the LF counts at the next
    // call.
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (text.starts_with("\xC2\x85")) return 2;
    if (text.starts_with("\xE2\x80\xA8") || text.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

std::optional<std::int64_t> signedDecimal(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    // Just one sign is taken off, so "+-5" leaves "-5" and fails the digit check. The plus has to
    // go because from_chars does not accept it.
    if (!text.empty() && (text.front() == '+' || negative)) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign, so that the most negative value still fits.
    const std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits alone can still overflow: 9223372036854775808 is refused, while the same digits after
    // a minus are the lowest value and fit.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

namespace {

bool textualAddress(int family, std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would hide what follows it.
    if (text.find('\0') != std::string_view::npos) return false;
    // Sized for the larger IPv6 form so that either family fits. The parsed address is discarded.
    unsigned char address[sizeof(struct in6_addr)];
    // The copy supplies the terminating NUL that a view need not have. Only 1 means success; 0 is
    // malformed text and -1 an unsupported family.
    return ::inet_pton(family, std::string(text).c_str(), address) == 1;
}

}  // namespace

bool ipv4Address(std::string_view text) {
    return textualAddress(AF_INET, text);
}
bool ipv6Address(std::string_view text) {
    return textualAddress(AF_INET6, text);
}

std::vector<std::size_t> characterStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    // No code point is negative, so -1 marks the start of the text, where a character always
    // begins.
    utf8proc_int32_t previous = -1;
    // Carries what a pair of code points cannot show, such as whether a regional indicator is the
    // first or second half of a flag. It must start at 0 and persist through the loop.
    utf8proc_int32_t state = 0;
    for (utf8proc_ssize_t offset = 0; offset < size;) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &codepoint);
        // One byte is consumed and stands as U+FFFD, so the break rules still have a code point to
        // work on. E4 B8 gives starts 0 and 1 here, where decodeUTF8Lossy makes a single
        // replacement of it.
        if (length <= 0) {
            length = 1;
            codepoint = 0xFFFD;
        }
        // For "e", U+0301 and "x" the starts are 0 and 3, as the two-byte mark joins the letter
        // before it.
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state))
            starts.push_back(static_cast<std::size_t>(offset));
        previous = codepoint;
        offset += length;
    }
    return starts;
}

std::string caseFolded(std::string_view text) {
    utf8proc_uint8_t* folded = nullptr;
    // Composing after folding makes both spellings of an accented letter equal: U+00C9 and "E"
    // with U+0301 both end as U+00E9. The length is passed explicitly, so a NUL does not end the
    // text.
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &folded, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE));
    if (length < 0) return {};
    std::string result(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
    // utf8proc allocates the result with malloc and leaves it to the caller, so it is released
    // once copied.
    std::free(folded);
    return result;
}

}  // namespace velmorandi
