/*
 * Pins down lossy UTF-8 decoding, with and without a limit, and the numeric text check through
 * tables of input and expected result. The decoding tables fix how many replacements an invalid
 * run yields and where a limited text ends.
 */
#include "platform/formats/text.hpp"

#include <gtest/gtest.h>

namespace velmorandi {
namespace {

TEST(DecodeUTF8Lossy, KeepsValidTextAndReplacesEachMaximalInvalidPart) {
    // "\xFF" and "b" are separate literals because b is a hex digit and would be read into the
    // escape. The case with a NUL passes its length, as the constructor would otherwise stop
    // there.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"\xC3", "\uFFFD"},
        {"\xE4\xB8", "\uFFFD"},
        {"\xE4\xB8"
         "x",
         "\uFFFDx"},
        {"\xF0\x9F\x98", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\x80\x80", "\uFFFD\uFFFD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUTF8Lossy(c.in), c.out) << c.in;
}

TEST(DecodeUTF8Lossy, StopsBeforeTheCodePointThatWouldPassTheLimit) {
    // The limit counts bytes of output, not of input: FF FF is two bytes long, yet needs a limit
    // of 6 to come out whole.
    const struct {
        std::string in;
        std::size_t limit;
        std::string out;
    } cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"a\xC3\xA9", 2, "a"},
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xFF\xFF", 5, "\uFFFD"},
        {"\xFF\xFF", 6, "\uFFFD\uFFFD"},
        {"\xF0\x9F\x98\x80x", 3, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUTF8Lossy(c.in, c.limit), c.out) << c.in << " to " << c.limit;
}

TEST(NumericText, AcceptsNumbersOfAnyScript) {
    for (const char* text : {"0", "15", "\xD9\xA3" /* ARABIC-INDIC THREE */, "\xEF\xBC\x97" /* FULLWIDTH SEVEN */,
                             "\xE2\x85\xA2" /* ROMAN NUMERAL THREE */, "\xC2\xB2" /* SUPERSCRIPT TWO */}) {
        EXPECT_TRUE(numericText(text)) << text;
    }
    // The whole text has to be numeric, so a sign, point or blank beside a digit is enough to
    // refuse it.
    for (const char* text : {"", "a", "1a", "1 ", "-1", "1.5", "\xFF", "1\xCC\x81" /* with a combining mark */}) {
        EXPECT_FALSE(numericText(text)) << text;
    }
}

}  // namespace
}  // namespace velmorandi
