// packagedInfo on the bytes of an application bundle's Contents/Info.plist,
// and the administrator prompt that names the application from them; and
// the same bytes read as a property list never nest deeper than the bounds
// checked before the parser, whatever the parser makes of them: the tree
// the parser itself builds from bytes the bounds pass, measured without
// recursion, is no deeper than the bounds either, so that the check and the
// parser cannot read the same markup differently.

#include <plist/plist.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/identities.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/formats/json.hpp"
#include "platform/formats/property_list.hpp"
#include "platform/formats/property_list_bounds.hpp"
#include "platform/limits.hpp"
#include "tunctl/elevated.hpp"
#include "tunctl/packaged_info.hpp"

namespace velmorandi {

// The tool's build defines the pin of the daemon it ships; nothing is
// installed here.
const std::string_view helperPin = std::string_view();

namespace {

// Containers open at once in the deepest place of `value`.
std::size_t nesting(const Json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& element : value) deepest = std::max(deepest, nesting(element));
    return deepest + 1;
}

// Containers open at once in the deepest place of the parser's tree, walked
// with a stack of its own: the tree may be as deep as the parser let it be.
std::size_t parsedNesting(plist_t root) {
    struct Node {
        plist_t node;
        std::size_t depth;
    };
    std::vector<Node> pending{{root, 1}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        const Node next = pending.back();
        pending.pop_back();
        const plist_type type = plist_get_node_type(next.node);
        if (type != PLIST_ARRAY && type != PLIST_DICT) continue;
        deepest = std::max(deepest, next.depth);
        if (type == PLIST_ARRAY) {
            for (uint32_t i = 0; i < plist_array_get_size(next.node); ++i)
                pending.push_back({plist_array_get_item(next.node, i), next.depth + 1});
            continue;
        }
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(next.node, &iterator);
        for (;;) {
            // Without its key: the library aborts on reading a key that holds
            // a NUL, which only the reader's own check refuses beforehand.
            plist_t value = nullptr;
            plist_dict_next_item(next.node, iterator, nullptr, &value);
            if (value == nullptr) break;
            pending.push_back({value, next.depth + 1});
        }
        std::free(iterator);
    }
    return deepest;
}

// The parser's own reading of bytes the bounds pass; `xml` as the embedded
// list's reader takes them, else by their first bytes as the file reader.
void checkParsedNesting(std::string_view bytes, bool xml) {
    plist_t root = nullptr;
    if (xml)
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    else
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return;
    fuzz::check(parsedNesting(root) <= maxPropertyListNesting,
                "the parser builds no tree deeper than the bounds it passed");
    plist_free(root);
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    namespace fs = std::filesystem;
    static const fs::path contents = [] {
        const fs::path directory = fuzz::scratch() / "Velmorandi.app" / "Contents";
        fs::create_directories(directory / "MacOS");
        return directory;
    }();

    const std::string_view bytes = fuzz::text(data, size);
    if (const auto read = readPropertyList(bytes))
        fuzz::check(nesting(*read) <= maxPropertyListNesting, "no list nests deeper than its bounds allow");
    if (withinPropertyListBounds(bytes, propertyListFileBounds)) checkParsedNesting(bytes, false);
    if (withinXMLPropertyListBounds(bytes, infoPlistBounds)) checkParsedNesting(bytes, true);

    testing::writeFile(contents / "Info.plist", fuzz::text(data, size));
    const Json info = packagedInfo(contents / "MacOS" / "velmorandi-tunctl");
    fuzz::check(info.is_object(), "the information is a dictionary");
    try {
        const std::string script = elevationAppleScript("/bin/launchctl print system", info);
        fuzz::check(script.starts_with("do shell script \"/bin/launchctl print system\""),
                    "the prompt's name never reaches the script");
    } catch (const Error&) {
        fuzz::check(false, "every application read can be named in the prompt");
    }
    return 0;
}
