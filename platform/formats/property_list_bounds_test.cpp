#include "platform/formats/property_list_bounds.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/formats/property_list.hpp"
#include "platform/process/thread_stacks.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

using namespace std::string_literals;

std::string repeatedText(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

std::string xmlList(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           std::string(body) + "</plist>\n";
}

// A dictionary with an identifier, whose "Nested" member holds `levels`
// containers, dictionaries and arrays by turns, closed again.
std::string nestedInfo(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += i % 2 ? "<array>" : "<dict><key>k</key>";
        close = (i % 2 ? "</array>" : "</dict>") + close;
    }
    return xmlList("<dict><key>CFBundleIdentifier</key><string>com.example.nested</string><key>Nested</key>" + open +
                   "<true/>" + close + "</dict>");
}

// An information property list as an application carries one: the
// document type, a comment, references, character data, empty elements and
// document types nested a few levels.
const std::string realInfo = xmlList(R"(<dict>
	<!-- written by the build; keys in order -->
	<key>CFBundleDevelopmentRegion</key>
	<string>en</string>
	<key>CFBundleDocumentTypes</key>
	<array>
		<dict>
			<key>CFBundleTypeExtensions</key>
			<array>
				<string>yaml</string>
				<string>yml</string>
			</array>
			<key>CFBundleTypeName</key>
			<string>Profile &amp; rules</string>
			<key>LSItemContentTypes</key>
			<array/>
		</dict>
	</array>
	<key>CFBundleIdentifier</key>
	<string>com.example.app</string>
	<key>CFBundleURLTypes</key>
	<array>
		<dict>
			<key>CFBundleURLSchemes</key>
			<array><string>example</string></array>
		</dict>
	</array>
	<key>LSUIElement</key>
	<true/>
	<key>NSAppTransportSecurity</key>
	<dict/>
	<key>NSHumanReadableCopyright</key>
	<string>&#169; 2024 Example &lt;hello@example.com&gt;</string>
	<key>Note</key>
	<string><![CDATA[<not> & an element]]></string>
</dict>
)");

// A binary list of the given objects (each its marker and contents, with
// one-byte references), the first at the top.
std::string binaryList(const std::vector<std::string>& objects, std::uint64_t top = 0) {
    std::string list = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(list.size());
        list += object;
    }
    const std::size_t table = list.size();
    for (const std::size_t offset : offsets) list += {static_cast<char>(offset >> 8), static_cast<char>(offset)};
    std::string trailer(32, '\0');
    trailer[6] = 2;  // offset size
    trailer[7] = 1;  // reference size
    for (int i = 0; i < 8; ++i) {
        trailer[15 - i] = static_cast<char>(objects.size() >> (8 * i));
        trailer[23 - i] = static_cast<char>(top >> (8 * i));
        trailer[31 - i] = static_cast<char>(table >> (8 * i));
    }
    return list + trailer;
}

// An array of the objects with these indexes.
std::string binaryArray(const std::vector<int>& references) {
    std::string object;
    if (references.size() < 15) {
        object += static_cast<char>(0xA0 | references.size());
    } else {
        object += "\xAF\x10"s;
        object += static_cast<char>(references.size());
    }
    for (const int index : references) object += static_cast<char>(index);
    return object;
}

// `levels` arrays, each holding the next, around `innermost` (a true by
// default).
std::string deepBinaryArrays(int levels, const std::string& innermost = "\x09") {
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i) objects.push_back(binaryArray({i + 1}));
    objects.push_back(innermost);
    return binaryList(objects);
}

constexpr std::size_t atMostNesting = maxPropertyListNesting;

struct ListCase {
    const char* what;
    std::string bytes;
};

// Lists a hostile writer builds to make the parser recurse deeply, take
// long or build a large tree, and lists that would make this check see
// other elements than a parser does.
TEST(PropertyListBounds, RefusesHostileLists) {
    const ListCase cases[] = {
        {"dictionaries one deeper than the bound", nestedInfo(atMostNesting)},
        {"dictionaries opened with keys, never closed",
         xmlList("<dict><key>CFBundleIdentifier</key><string>a.b</string><key>k</key>" +
                 repeatedText("<dict><key>k</key>", 3'000))},
        {"arrays opened, never closed", xmlList(repeatedText("<array>", 3'000))},
        {"arrays one deeper than the bound", "<plist>" + repeatedText("<array>", atMostNesting)},
        {"references one more than the bound",
         xmlList("<dict><key>CFBundleIdentifier</key><string>" + repeatedText("&amp;", maxPropertyListReferences + 1) +
                 "</string></dict>")},
        {"character references", xmlList("<array><string>" + repeatedText("&#65;", 2'000) + "</string></array>")},
        {"references in a comment", xmlList("<!-- " + repeatedText("&amp;", 2'000) + " --><array/>")},
        {"larger than an information property list",
         xmlList("<dict><key>CFBundleIdentifier</key><string>a.b</string></dict>" +
                 std::string(maxInfoPlistSize, ' '))},
        {"depth hidden by a closing tag of another name", xmlList(repeatedText("<array></dict>", 100))},
        {"depth hidden by closing tags in a comment", xmlList(repeatedText("<array><!-- </array> -->", 100))},
        {"a comment a parser may end at its start", xmlList("<!--><array><array></array></array>-->")},
        {"an instruction a parser may end at its start", xmlList("<?><array><array></array></array><?x?>")},
        {"a quoted '>' in a tag", "<plist version=\">\">" + repeatedText("<array>", 100)},
        {"a document type with declarations", "<!DOCTYPE plist [ <!ENTITY a \"b\"> ]><plist><array/></plist>"},
        {"a '<' inside a tag", "<plist <array>><array/></plist>"},
        {"a tag without a name", xmlList("< array></array>")},
        {"a tag cut short", "<plist><array"},
        {"a comment cut short", xmlList("<array><!-- <array>")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(withinPropertyListBounds(c.bytes, infoPlistBounds)) << c.what;
        EXPECT_FALSE(bundleIdentifierOfPropertyList(c.bytes)) << c.what;
    }
}

TEST(PropertyListBounds, RefusesHostileBinaryLists) {
    std::vector<std::string> doubling;  // object i holds object i+1 twice: 2^40 nodes from 40 objects
    for (int i = 0; i < 40; ++i) doubling.push_back(binaryArray({i + 1, i + 1}));
    doubling.push_back("\x09");
    std::string wideTrailer = binaryList({"\x09"});
    wideTrailer[wideTrailer.size() - 26] = 9;  // offsets of nine bytes
    const ListCase cases[] = {
        {"arrays one deeper than the bound", deepBinaryArrays(static_cast<int>(atMostNesting) + 1)},
        {"a shared object referenced into a tree larger than the list", binaryList(doubling)},
        {"an array holding itself", binaryList({binaryArray({0})})},
        {"a reference past the objects", binaryList({binaryArray({1})})},
        {"a top object past the objects", binaryList({"\x09"}, 1)},
        {"an array longer than the list", binaryList({"\xAF\x10\xFF\x01"s})},
        {"a dictionary of more references than it holds", binaryList({"\xD2\x01\x01\x02"s, "\x09"})},
        {"an offset past the objects", binaryList({"\x09"}).replace(10, 1, "\xFF")},
        {"offsets of more than eight bytes", wideTrailer},
        {"nothing after the header", "bplist00"},
        {"larger than a file the reader takes", binaryList({"\x09", std::string(maxPropertyListFileSize, '\0')})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(withinPropertyListBounds(c.bytes, propertyListFileBounds)) << c.what;
        EXPECT_FALSE(readPropertyList(c.bytes)) << c.what;
    }
}

TEST(PropertyListBounds, PassesRealListsUpToTheBounds) {
    const ListCase cases[] = {
        {"an application's information property list", realInfo},
        {"the deepest nesting allowed", nestedInfo(atMostNesting - 2)},
        {"as many references as allowed",
         xmlList("<dict><key>CFBundleIdentifier</key><string>" + repeatedText("&amp;", maxPropertyListReferences) +
                 "</string></dict>")},
        {"as large as allowed",
         [] {
             std::string list = xmlList("<dict><key>CFBundleIdentifier</key><string>a.b</string></dict>");
             return list + std::string(maxInfoPlistSize - list.size(), '\n');
         }()},
        {"many empty containers", xmlList("<dict><key>CFBundleIdentifier</key><string>a.b</string><key>E</key><array>" +
                                          repeatedText("<array/><dict/>", 2'000) + "</array></dict>")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(withinPropertyListBounds(c.bytes, infoPlistBounds)) << c.what;
        EXPECT_TRUE(bundleIdentifierOfPropertyList(c.bytes)) << c.what;
        EXPECT_TRUE(readPropertyList(c.bytes)) << c.what;
    }
    EXPECT_EQ(bundleIdentifierOfPropertyList(realInfo), "com.example.app");
    const auto read = readPropertyList(realInfo);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["Note"], "<not> & an element");
    EXPECT_EQ((*read)["CFBundleDocumentTypes"][0]["CFBundleTypeName"], "Profile & rules");
}

TEST(PropertyListBounds, PassesSoundBinaryLists) {
    const std::string corpus = FUZZ_CORPUS "/packaged_info_fuzzer/";
    const ListCase cases[] = {
        {"a dictionary of one text", testing::readFile(corpus + "binary_info.plist")},
        {"the deepest nesting allowed", deepBinaryArrays(static_cast<int>(atMostNesting))},
        {"an object shared a few times", binaryList({binaryArray({1, 1, 1}), binaryArray({2, 2}), "\x09"})},
        {"a long array", binaryList({binaryArray(std::vector<int>(200, 1)), "\x09"})},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(withinPropertyListBounds(c.bytes, propertyListFileBounds)) << c.what;
        EXPECT_TRUE(readPropertyList(c.bytes)) << c.what;
    }
}

// Lists of `levels` containers in all, the innermost empty or holding a
// true: an empty container is a level of the parser's tree as well.
TEST(PropertyListBounds, BinaryNestingCountsTheInnermostContainerEmptyOrNot) {
    const int bound = static_cast<int>(atMostNesting);
    const struct {
        const char* what;
        std::string bytes;
        bool passes;
    } cases[] = {
        {"as deep as allowed, around a true", deepBinaryArrays(bound), true},
        {"as deep as allowed, an empty array innermost", deepBinaryArrays(bound - 1, "\xA0"), true},
        {"as deep as allowed, an empty dictionary innermost", deepBinaryArrays(bound - 1, "\xD0"), true},
        {"one deeper, around a true", deepBinaryArrays(bound + 1), false},
        {"one deeper, an empty array innermost", deepBinaryArrays(bound, "\xA0"), false},
        {"one deeper, an empty dictionary innermost", deepBinaryArrays(bound, "\xD0"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withinPropertyListBounds(c.bytes, propertyListFileBounds), c.passes) << c.what;
        EXPECT_EQ(readPropertyList(c.bytes).has_value(), c.passes) << c.what;
    }
}

// A binary list whose strings hold the text of a deep XML list: judged as
// XML, as the embedded list's parser reads it, not by its binary tables.
TEST(PropertyListBounds, JudgesTheEmbeddedListAsXMLWhateverItStartsWith) {
    const std::string text = "<plist>" + repeatedText("<array>", 100);
    std::string object(1, static_cast<char>(0x5F));
    object += "\x11"s + static_cast<char>(text.size() >> 8) + static_cast<char>(text.size()) + text;
    const std::string list = binaryList({object});
    EXPECT_TRUE(withinPropertyListBounds(list, infoPlistBounds)) << "a sound binary list";
    EXPECT_FALSE(withinXMLPropertyListBounds(list, infoPlistBounds));
    EXPECT_FALSE(bundleIdentifierOfPropertyList(list));
}

// Runs `work` on a thread of `stackSize` bytes of stack, as the daemon runs
// its judgements on threads of a set stack; false when no such thread starts.
bool runOnStack(std::size_t stackSize, const std::function<void()>& work) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool started =
        pthread_attr_setstacksize(&attributes, stackSize) == 0 &&
        pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                (*static_cast<const std::function<void()>*>(argument))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&work)) == 0;
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

// Lists this check and the parser would read differently, each hiding
// thousands of open arrays from the check in what it takes for a comment
// while the parser builds them: the parser skips only double quotes, inside
// instructions, document types and tags, takes a '[' anywhere a document
// type is not double-quoted for the start of declarations, and ends a tag's
// name at the first space, NUL and '/' included. Each is refused, and
// judging then reading it (the parser only for a list the check passes)
// takes no more than a 64 KiB stack.
TEST(PropertyListBounds, RefusesListsTheParserReadsOtherwiseOnASmallStack) {
    const std::string hidden = repeatedText("<array>", 9'000);
    const ListCase cases[] = {
        {"an instruction whose double-quoted text holds its end",
         "<plist version=\"1.0\"><?a \"?><!--\"?>" + hidden + "-->"},
        {"a '[' in a document type's single-quoted literal",
         "<!DOCTYPE x ' [ '><!-- ]><plist version=\"1.0\">" + hidden + "-->"},
        {"a double quote in a document type's single-quoted literal",
         "<!DOCTYPE x '\"'><!-- \"><plist version=\"1.0\">" + hidden + "-->"},
        {"a double quote in a tag's single-quoted value",
         "<plist version=\"1.0\"><array a='\"'><!-- \">" + hidden + "-->"},
        {"a double quote in a closing tag's single-quoted value",
         "<plist version=\"1.0\"><array></array a='\"'><!-- \">" + hidden + "-->"},
        {"a double quote in a tag's name after a NUL",
         "<plist version=\"1.0\"><array\0\"x y\"><!-- \">"s + hidden + "-->"},
        {"a double quote in a tag's name after a '/'",
         "<plist version=\"1.0\"><array/\"x y\"><!-- \">" + hidden + "-->"},
    };
    std::vector<std::string> read;
    ASSERT_TRUE(runOnStack(64 << 10, [&] {
        for (const auto& c : cases) {
            if (withinPropertyListBounds(c.bytes, propertyListFileBounds)) read.push_back(c.what + " (bounds)"s);
            if (withinXMLPropertyListBounds(c.bytes, infoPlistBounds)) read.push_back(c.what + " (embedded bounds)"s);
            if (readPropertyList(c.bytes)) read.push_back(c.what + " (read)"s);
            if (bundleIdentifierOfPropertyList(c.bytes)) read.push_back(c.what + " (identifier)"s);
        }
    }));
    EXPECT_EQ(read, std::vector<std::string>{});
}

// What a real list writes in its markup, quotes among it, reads as before.
TEST(PropertyListBounds, PassesTheMarkupRealListsWrite) {
    const std::string identifier = "<dict><key>CFBundleIdentifier</key><string>a.b</string></dict>";
    const ListCase cases[] = {
        {"the standard header", xmlList(identifier)},
        {"a declaration that says it stands alone",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<plist version=\"1.0\">" + identifier +
             "</plist>"},
        {"no header at all", "<plist version=\"1.0\">" + identifier + "</plist>"},
        {"quotes of both kinds in text, comments and character data",
         xmlList("<dict><!-- it's \"here\" --><key>CFBundleIdentifier</key><string>a.b</string>"
                 "<key>Q</key><string>it's \"quoted\" [x] ?&gt;</string>"
                 "<key>C</key><string><![CDATA[ '\" ?> ]> ]]></string></dict>")},
        {"an instruction of its own", xmlList("<?editor line=\"12\" column=\"4\"?>" + identifier)},
        {"empty elements with spaces and attributes",
         xmlList("<dict><key>CFBundleIdentifier</key><string>a.b</string><key>E</key><array kind=\"x\" /></dict>")},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(withinPropertyListBounds(c.bytes, infoPlistBounds)) << c.what;
        EXPECT_EQ(bundleIdentifierOfPropertyList(c.bytes), "a.b") << c.what;
        EXPECT_TRUE(readPropertyList(c.bytes)) << c.what;
    }
}

// The deepest list the bounds pass is read on a thread with an eighth of a
// Mac's secondary-thread stack; under the sanitizers, whose instrumentation
// takes many times the stack, on a Mac's whole one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t smallStack = threadStackSize;
#else
constexpr std::size_t smallStack = 64 << 10;
#endif
TEST(PropertyListBounds, TheDeepestListReadsOnASmallStack) {
    struct Lists {
        std::string xml = nestedInfo(atMostNesting - 2);
        std::string binary = deepBinaryArrays(static_cast<int>(atMostNesting));
        bool read = false;
    } lists;
    ASSERT_TRUE(runOnStack(smallStack, [&lists] {
        lists.read = bundleIdentifierOfPropertyList(lists.xml) && readPropertyList(lists.xml) &&
                     readPropertyList(lists.binary);
    }));
    EXPECT_TRUE(lists.read);
}

}  // namespace
}  // namespace velmorandi
