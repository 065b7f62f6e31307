/*
 * Holds readJSON to strict input rules and writeJSON to its exact output. Refusals are checked as
 * an Error when reading and as an empty optional when writing. Some writer tests build their value
 * with readJSON, so a fault in the reader can show there too.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

using namespace std::string_literals;

// The depth counts the innermost array too: nested(2) is "[[]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadJSON, AcceptsObjectsAndArraysOnly) {
    EXPECT_TRUE(readJSON(R"({"a":1})").is_object());
    EXPECT_TRUE(readJSON(" [1, 2] \n").is_array());
    // A UTF-8 byte order mark before the document is skipped, not refused.
    EXPECT_TRUE(readJSON("\xEF\xBB\xBF{}").is_object());
}

TEST(ReadJSON, RefusesWhatThePlatformReaderRefuses) {
    // Each case has a name because its text may hold NULs or run to a megabyte, which would make a
    // poor failure message. The texts with a raw NUL need the s suffix, or they would be cut there
    // and test something else.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"bare string", R"("text")"},
        {"bare number", "12"},
        {"bare literal", "true"},
        {"null", "null"},
        {"truncated object", R"({"a":)"},
        {"truncated string", R"({"a":"b)"},
        {"trailing bytes", R"({} x)"},
        {"two documents", "{}{}"},
        {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}"},
        {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}"},
        {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}"},
        {"lone high surrogate", R"({"a":"\ud800"})"},
        {"lone low surrogate", R"({"a":"\udc00"})"},
        {"reversed surrogates", R"({"a":"\udc00\ud800"})"},
        {"number beyond a double", R"({"a":1e400})"},
        {"negative number beyond a double", R"([-1e400])"},
        {"raw NUL in a string", "{\"a\":\"x\0y\"}"s},
        {"raw NUL after the document", "{\"action\":\"ping\"}\0"s},
        {"raw NUL and anything after the document", "{\"action\":\"ping\"}\0{\"x\":1}"s},
        {"raw NUL between members", "{\"a\":1,\0\"b\":2}"s},
        {"raw NUL before the document", "\0{}"s},
        {"raw NUL in trailing blanks", "[] \0 "s},
        {"raw control byte in a string", "{\"a\":\"x\x01y\"}"},
        {"raw line feed in a string", "{\"a\":\"x\ny\"}"},
        {"single quotes", "{'a':1}"},
        {"trailing comma", R"({"a":1,})"},
        {"comment", "{/* */}"},
        {"nesting of 513", nested(513)},
        {"a megabyte of [", std::string(1 << 20, '[')},
        {"nested objects beyond the limit", std::string(600, '{')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readJSON(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            // Domain and code are spelled out instead of taken from the constants that readJSON
            // uses, so a change to those constants fails here.
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 3840);
        }
    }
}

TEST(ReadJSON, NestingUpToTheLimitIsRead) {
    // The innermost array has 511 containers around it and passes; in the refused nested(513) it
    // has 512.
    EXPECT_TRUE(readJSON(nested(512)).is_array());
    std::string objects;
    // 511 objects and the array inside them come to 512 levels, so objects and arrays draw on the
    // same limit.
    for (int i = 0; i < 511; ++i) objects += R"({"a":)";
    objects += "[]" + std::string(511, '}');
    EXPECT_TRUE(readJSON(objects).is_object());
}

TEST(ReadJSON, LastDuplicateMemberCounts) {
    const Json value = readJSON(R"({"a":1,"b":2,"a":3})");
    EXPECT_EQ(value.size(), 2u);
    EXPECT_EQ(value["a"], 3);
}

TEST(ReadJSON, EscapedNULIsAnOrdinaryCharacter) {
    // In the raw literal the NUL is six characters, a backslash escape, so it gets past the search
    // for raw NUL bytes and becomes a real NUL only when parsed.
    const Json value = readJSON(R"({"k\u0000ey":"v\u0000"})");
    // Without the s suffix the expected key would be just "k".
    EXPECT_EQ(value.begin().key(), "k\0ey"s);
    EXPECT_EQ(value.begin().value(), "v\0"s);
}

TEST(ReadJSON, KeepsMemberOrderAndDecodesEscapes) {
    const Json value = readJSON(R"({"z":1,"a":"\u00e9\ud83d\ude00\/"})");
    EXPECT_EQ(value.begin().key(), "z");
    EXPECT_EQ(value["a"], "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(WriteJSON, EscapesSlashesOnlyWhenAsked) {
    const Json value = Json{{"path", "/a/b"}, {"é", "ü"}};
    EXPECT_EQ(writeJSON(value, SlashEscaping::escaped), R"({"path":"\/a\/b","é":"ü"})");
    EXPECT_EQ(writeJSON(value, SlashEscaping::plain), R"({"path":"/a/b","é":"ü"})");
}

TEST(WriteJSON, IsCompactAndEscapesControlCharacters) {
    // The blanks of the input must be gone from the output. The NUL, held as a real character in
    // between, has to be escaped again.
    const Json value = readJSON("{\"a\" : [ 1 , true , null , \"x\\u0000\\n\\\"\" ]}");
    EXPECT_EQ(writeJSON(value, SlashEscaping::escaped), R"({"a":[1,true,null,"x\u0000\n\""]})");
}

TEST(WriteJSON, WritesWholeFloatsAsIntegers) {
    // 1e2 is read as floating point, but being whole it is written as 100; 0.5 has a fraction and
    // stays as it is.
    EXPECT_EQ(writeJSON(readJSON("[7890.0, 0.5, -2.0, 1e2]"), SlashEscaping::plain), "[7890,0.5,-2,100]");
}

TEST(WriteJSON, RefusesWhatCannotBeWritten) {
    // Invalid UTF-8 is found only while the text is being produced. The next two fail earlier, in
    // the pass over the numbers, which has to descend into the array to meet the NaN.
    EXPECT_EQ(writeJSON(Json{{"a", "\xFF"}}, SlashEscaping::escaped), std::nullopt);
    EXPECT_EQ(writeJSON(Json{{"a", {1.0, std::nan("")}}}, SlashEscaping::escaped), std::nullopt);
    EXPECT_EQ(writeJSON(Json::array({HUGE_VAL}), SlashEscaping::plain), std::nullopt);
}

}  // namespace
}  // namespace velmorandi
