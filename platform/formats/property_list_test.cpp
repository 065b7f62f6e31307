/*
 * Checks reading XML and binary property lists into Json values, and writing Json back as XML.
 * Inputs are built in place from a shared XML head and a binary fixture, or come from saved corpus
 * files. A failed read shows as an empty optional, a failed write as a thrown Error, so each test
 * looks at the form of failure as well as the value.
 */
#include "platform/formats/property_list.hpp"

#include "platform/testing/testing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

using namespace std::string_literals;

// Serves both directions: reading tests put it before their input, and the writer test expects its
// output to begin with exactly these bytes.
constexpr const char* xmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// A binary property list of {"Name": "V\u00e9", "Count": 3, "On": true}, the
// name stored as UTF-16 as the platform's serialiser stores non-ASCII text.
std::string binaryFixture() {
    // The s suffix keeps the full length of the literal. Built from a plain const char*, the
    // string would end at the first zero byte.
    return "\x62\x70\x6c\x69\x73\x74\x30\x30\xd3\x01\x02\x03\x04\x05\x06\x54\x4e\x61\x6d\x65\x55\x43\x6f\x75"
           "\x6e\x74\x52\x4f\x6e\x62\x00\x56\x00\xe9\x10\x03\x09\x08\x0f\x14\x1a\x1d\x22\x24\x00\x00\x00\x00"
           "\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x25"s;
}

TEST(ReadPropertyList, ReadsTheXMLForm) {
    const auto value = readPropertyList(std::string(xmlHead) +
                                        "<dict><key>Name</key><string>V\xC3\xA9</string><key>Count</key><integer>-3"
                                        "</integer><key>Tags</key><array><true/><real>1.5</real><data>AAE=</data>"
                                        "</array></dict></plist>\n");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["Name"], "V\xC3\xA9");
    EXPECT_EQ((*value)["Count"], -3);
    EXPECT_EQ((*value)["Tags"][0], true);
    EXPECT_EQ((*value)["Tags"][1], 1.5);
    // Data elements must arrive as the binary kind of Json, not as base64 text. The cast below
    // compares the bytes alone, leaving out the subtype that the library's binary container also
    // carries.
    EXPECT_TRUE((*value)["Tags"][2].is_binary());
    EXPECT_EQ(static_cast<const std::vector<std::uint8_t>&>((*value)["Tags"][2].get_binary()),
              (std::vector<std::uint8_t>{0, 1}));
}

TEST(ReadPropertyList, ReadsTheBinaryForm) {
    const auto value = readPropertyList(binaryFixture());
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, (Json{{"Name", "V\xC3\xA9"}, {"Count", 3}, {"On", true}}));
}

TEST(ReadPropertyList, RefusesWhatIsNoPropertyList) {
    // The cut fixture keeps the start of a binary list but loses its end. In the last case 0xC3
    // opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
    const std::string cases[] = {
        "",
        "not a property list",
        "bplist00",
        binaryFixture().substr(0, 30),
        std::string(xmlHead) + "<dict><key>a</key>",
        std::string(xmlHead) + "<string>\xC3\x28</string></plist>",
    };
    for (const auto& bytes : cases) EXPECT_FALSE(readPropertyList(bytes)) << bytes;
}

TEST(WriteXMLPropertyList, WritesVersionOneXMLThatReadsBack) {
    const Json value{{"Label", "a/b"}, {"List", Json::array({"x & <y>"})}, {"On", true}, {"Count", 7}};
    const std::string xml = writeXMLPropertyList(value);
    // rfind with position 0 tries only the start of the text, so this is a prefix test.
    EXPECT_EQ(xml.rfind(xmlHead, 0), 0u) << xml;
    EXPECT_NE(xml.find("<string>x &amp; &lt;y&gt;</string>"), std::string::npos) << xml;
    // A failed read becomes a null Json, which differs from the object, so the test fails instead
    // of dereferencing an empty optional.
    EXPECT_EQ(readPropertyList(xml).value_or(Json()), value);
}

TEST(WriteXMLPropertyList, RefusesValuesWithoutAPropertyListForm) {
    // Null, a string of invalid UTF-8 and a NaN, the first two inside an object and the last
    // inside an array, so the check has to reach contained values.
    const Json cases[] = {
        Json{{"a", nullptr}},
        Json{{"a", "\xC3\x28"}},
        Json::array({std::nan("")}),
    };
    for (const auto& value : cases) {
        try {
            writeXMLPropertyList(value);
            ADD_FAILURE() << value.dump();
        } catch (const Error& error) {
            EXPECT_EQ(error.text, cocoaErrorDomain);
        }
    }
}

// Lists that once made the property-list library abort the process.
TEST(ReadPropertyList, SurvivesNULCharactersInStrings) {
    const std::string corpus = FUZZ_CORPUS "/packaged_info_fuzzer/";
    EXPECT_FALSE(readPropertyList(testing::readFile(corpus + "regression_nul_in_xml_string.plist")))
        << "the library cuts the string at the NUL: refused, not read as something else";
    EXPECT_FALSE(readPropertyList(testing::readFile(corpus + "regression_nul_in_binary_key.plist")));
    EXPECT_FALSE(readPropertyList(testing::readFile(corpus + "regression_nul_in_utf16_string.plist")));
    // Guards against refusing too much: a reader that turned down every binary list would pass the
    // checks above.
    EXPECT_TRUE(readPropertyList(testing::readFile(corpus + "binary_info.plist"))) << "sound binary lists still read";
    // An empty string element must read as "", and not be mistaken for a string that was cut at
    // its first character.
    const auto empty = readPropertyList("<plist version=\"1.0\"><dict><key>E</key><string></string></dict></plist>");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)["E"], "");
}

}  // namespace
}  // namespace velmorandi
