/*
 * Pins down which texts readJSON accepts, what it builds from them, and what writeJSON makes of a
 * value. Refusals are checked by error domain and code, while many results are compared as dumped
 * text, which shows member order as well as values. Small generators produce the deep and wide
 * inputs, and the library's own parser supplies the expected result for the broader comparisons.
 */
#include "platform/formats/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

using namespace std::string_literals;

// The innermost pair counts as a level: nested(2) is "[[]]", two arrays of which the inner one is
// empty.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadJSON, AcceptsObjectsAndArraysOnly) {
    EXPECT_TRUE(readJSON(R"({"a":1})").is_object());
    EXPECT_TRUE(readJSON(" [1, 2] \n").is_array());
    // The three leading bytes are the UTF-8 byte order mark, which the library's lexer skips.
    EXPECT_TRUE(readJSON("\xEF\xBB\xBF{}").is_object());
}

TEST(ReadJSON, RefusesWhatThePlatformReaderRefuses) {
    // The rows with a raw NUL need the s suffix: built from a plain character pointer, the text
    // would end at the first NUL and the row would test something shorter.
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
            // No `abandoned` function is passed, because giving up a read throws the same error
            // and could not be told from a refusal of the text.
            readJSON(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.text, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 3840);
        }
    }
}

TEST(ReadJSON, NestingUpToTheLimitIsRead) {
    EXPECT_TRUE(readJSON(nested(512)).is_array());
    std::string objects;
    // 511 objects around one array make 512 levels. The array is opened with 511 frames on the
    // builder's stack, the last count that is still below the limit.
    for (int i = 0; i < 511; ++i) objects += R"({"a":)";
    objects += "[]" + std::string(511, '}');
    EXPECT_TRUE(readJSON(objects).is_object());
}

// An object of `count` members "k0" to "k<count-1>", each holding its
// number, followed by `repeated`.
std::string wide(int count, const std::string& repeated = "") {
    std::string text = "{";
    // `repeated` has to bring its own leading comma: wide(2, R"(,"k0":5)") gives
    // {"k0":0,"k1":1,"k0":5}.
    for (int i = 0; i < count; ++i) text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + repeated + "}";
}

// The rows cover both ways Members finds a name: by scanning a short object and, from sixteen
// members on, through its sorted index.
TEST(ReadJSON, OfDuplicateMembersTheFirstPositionAndTheLastValueCount) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"scalar", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"object replaced by an array", R"({"a":{"x":1},"b":2,"a":[3]})", R"({"a":[3],"b":2})"},
        {"array replaced by an object", R"({"a":[1],"a":{"y":2}})", R"({"a":{"y":2}})"},
        {"three times", R"({"a":1,"a":2,"b":0,"a":3})", R"({"a":3,"b":0})"},
        {"inside a replaced value", R"({"a":{"x":1,"x":2},"a":{"y":3,"y":4}})", R"({"a":{"y":4}})"},
        {"empty names", R"({"":1,"b":2,"":3})", R"({"":3,"b":2})"},
        {"names that differ after a NUL", R"({"a\u0000b":1,"a":2,"a\u0000b":3})", R"({"a\u0000b":3,"a":2})"},
        {"wide, first, middle and last repeated", wide(40, R"(,"k0":"first","k17":"middle","k39":"last")"),
         [] {
             // Assigning to a name that exists keeps its position, so the expected text has the
             // new values where the members first stood.
             Json expected = Json::parse(wide(40));
             expected["k0"] = "first";
             expected["k17"] = "middle";
             expected["k39"] = "last";
             return expected.dump();
         }()},
        {"repeated as the object widens", wide(15, R"(,"k3":"x","k15":15,"k3":"y","k14":"z")"),
         [] {
             // The object starts with 15 members, so the first repeated "k3" is found by scanning.
             // "k15" then makes it 16 and builds the index, through which the second "k3" and
             // "k14" are found.
             Json expected = Json::parse(wide(16));
             expected["k3"] = "y";
             expected["k14"] = "z";
             return expected.dump();
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readJSON(c.text).dump(), c.expected);
    }
}

// For text it accepts, the reader gives what the library's own ordered
// reader gives: the same members in the same order, numbers of the same kind.
TEST(ReadJSON, BuildsWhatTheLibraryReaderBuilds) {
    std::string deepest;
    // Each round opens an object and an array, so 256 rounds reach exactly the limit of 512.
    for (int i = 0; i < maxJSONNesting / 2; ++i) deepest += R"({"k":[)";
    deepest += "0";
    for (int i = 0; i < maxJSONNesting / 2; ++i) deepest += "]}";
    // The long integers cross a change of kind: 18446744073709551615 is the largest 64-bit
    // unsigned value, and the number after it is held as floating point.
    const std::string texts[] = {
        R"({"z":1,"a":2,"m":{"b":[1,2,{"c":null}],"a":true}})",
        R"([0,-0,1.0,-1.5e-3,9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,1e308])",
        R"({"s":"\u00e9\ud83d\ude00\/\n\t\"","é":"ü","":""})",
        R"([[],{},[[]],[{}],{"a":{}},{"a":[]}])",
        R"({"a":1,"b":[{"a":1,"a":2}],"a":{"c":[1],"c":[2,3]}})",
        wide(1000, R"(,"k999":{"x":1},"k0":[0],"k500":null)"),
        "\xEF\xBB\xBF [ \t\r\n1 , {\"a\" : [ ] } ] \n",
        deepest,
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        // Dumps are compared because the library's == treats 1 and 1.0 as equal, which would hide
        // a number of the wrong kind.
        EXPECT_EQ(readJSON(text).dump(), Json::parse(text).dump());
    }
}

// In the text the escape is six ordinary characters, so the search for a raw NUL passes over it;
// it becomes a NUL byte only when the string is decoded.
TEST(ReadJSON, EscapedNULIsAnOrdinaryCharacter) {
    const Json value = readJSON(R"({"k\u0000ey":"v\u0000"})");
    EXPECT_EQ(value.begin().key(), "k\0ey"s);
    EXPECT_EQ(value.begin().value(), "v\0"s);
}

TEST(ReadJSON, KeepsMemberOrderAndDecodesEscapes) {
    const Json value = readJSON(R"({"z":1,"a":"\u00e9\ud83d\ude00\/"})");
    EXPECT_EQ(value.begin().key(), "z");
    // The two surrogate escapes join into one character of four UTF-8 bytes.
    EXPECT_EQ(value["a"], "\xC3\xA9\xF0\x9F\x98\x80/");
}

TEST(WriteJSON, EscapesSlashesOnlyWhenAsked) {
    const Json value = Json{{"path", "/a/b"}, {"é", "ü"}};
    EXPECT_EQ(writeJSON(value, SlashEscaping::escaped), R"({"path":"\/a\/b","é":"ü"})");
    EXPECT_EQ(writeJSON(value, SlashEscaping::plain), R"({"path":"/a/b","é":"ü"})");
}

TEST(WriteJSON, IsCompactAndEscapesControlCharacters) {
    const Json value = readJSON("{\"a\" : [ 1 , true , null , \"x\\u0000\\n\\\"\" ]}");
    EXPECT_EQ(writeJSON(value, SlashEscaping::escaped), R"({"a":[1,true,null,"x\u0000\n\""]})");
}

TEST(WriteJSON, WritesWholeFloatsAsIntegers) {
    // The reader keeps 7890.0 and 1e2 as floating point, so the integers here are the writer's
    // doing.
    EXPECT_EQ(writeJSON(readJSON("[7890.0, 0.5, -2.0, 1e2]"), SlashEscaping::plain), "[7890,0.5,-2,100]");
}

TEST(WriteJSON, RefusesWhatCannotBeWritten) {
    EXPECT_EQ(writeJSON(Json{{"a", "\xFF"}}, SlashEscaping::escaped), std::nullopt);
    // The library's dump would write null for a number that is not finite, so the check before it
    // has to descend into nested values.
    EXPECT_EQ(writeJSON(Json{{"a", {1.0, std::nan("")}}}, SlashEscaping::escaped), std::nullopt);
    EXPECT_EQ(writeJSON(Json::array({HUGE_VAL}), SlashEscaping::plain), std::nullopt);
}

}  // namespace
}  // namespace velmorandi
