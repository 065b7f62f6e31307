#pragma once

// What the record never writes as it is. A value that holds any of these is
// quoted, and the character written as an escape, so that `log show` and a
// terminal show the line as it was built: nothing a client sent can break it
// in two, draw over it or reorder it.
//
// The escapes, each readable back to the one character or byte it stands for:
//   \n \t        a line feed, a tab
//   \xNN         any other C0 control or DEL (NN below 80), or a byte that is
//                not part of valid UTF-8 (NN 80 to ff), byte by byte
//   \u{N...}     a code point, in lowercase hex without leading zeros:
//                \u{85}, \u{2028}
//   \" \\        a quote, a backslash
// Blanks and '=' only make a value quoted; they are written as they are.

#include <array>
#include <cstddef>
#include <string_view>

namespace velmorandi {

enum class QuotedAs {
    // Written as it is, within the quotes.
    itself,
    // After a backslash.
    backslashed,
    // \n or \t where it has a name, \xNN otherwise.
    byte,
    // \u{N...}.
    codePoint,
};

// A range of code points, or with `notUTF8` of bytes, that makes a value
// quoted, how each is written, and why.
struct QuotedCharacters {
    char32_t first;
    char32_t last;
    QuotedAs as;
    std::string_view reason;
    bool notUTF8 = false;
};

inline constexpr std::array quotedCharacters{
    QuotedCharacters{0x00, 0x1f, QuotedAs::byte,
                     "C0 controls: a newline starts a line of its own, ESC drives a terminal"},
    QuotedCharacters{0x20, 0x20, QuotedAs::itself, "a blank ends an unquoted value"},
    QuotedCharacters{'"', '"', QuotedAs::backslashed, "a quote would end a quoted value"},
    QuotedCharacters{'=', '=', QuotedAs::itself, "an '=' could make a value pass for another fact"},
    QuotedCharacters{'\\', '\\', QuotedAs::backslashed, "a backslash starts an escape"},
    QuotedCharacters{0x7f, 0x7f, QuotedAs::byte, "DEL erases on some terminals"},
    QuotedCharacters{0x80, 0x9f, QuotedAs::codePoint, "C1 controls: NEL breaks the line, CSI drives a terminal"},
    QuotedCharacters{0x061c, 0x061c, QuotedAs::codePoint, "the Arabic letter mark reorders the text around it"},
    QuotedCharacters{0x200e, 0x200f, QuotedAs::codePoint, "the left-to-right and right-to-left marks reorder text"},
    QuotedCharacters{0x2028, 0x2029, QuotedAs::codePoint, "the line and paragraph separators break the line"},
    QuotedCharacters{0x202a, 0x202e, QuotedAs::codePoint,
                     "bidirectional embeddings and overrides reorder what follows"},
    QuotedCharacters{0x2066, 0x2069, QuotedAs::codePoint, "bidirectional isolates reorder what follows"},
    QuotedCharacters{0x80, 0xff, QuotedAs::byte,
                     "a byte that is not part of valid UTF-8: a reader's decoder would guess, or drop it", true},
};

// The entry that quotes the code point `c`, or nullptr: the rest is written
// as it is, unquoted where nothing else in the value asks for quotes.
constexpr const QuotedCharacters* quotedEntry(char32_t c) {
    for (const auto& entry : quotedCharacters)
        if (!entry.notUTF8 && entry.first <= c && c <= entry.last) return &entry;
    return nullptr;
}

// The length of the valid UTF-8 sequence at the start of `text`, and its code
// point in `c`; 0 when `text` does not begin with one (an overlong form, a
// surrogate, beyond U+10FFFF, cut short or a stray continuation byte).
constexpr std::size_t utf8Sequence(std::string_view text, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) return 0;
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, c = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, c = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3f);
    }
    if (c < minimum || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
    return length;
}

}  // namespace velmorandi
