// packagedInfo on the bytes of an application bundle's Contents/Info.plist,
// and the administrator prompt that names the application from them; and
// the same bytes read as a property list never nest deeper than the bounds
// checked before the parser, whatever the parser makes of them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/identities.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/formats/json.hpp"
#include "platform/formats/property_list.hpp"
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

    if (const auto read = readPropertyList(fuzz::text(data, size)))
        fuzz::check(nesting(*read) <= maxPropertyListNesting, "no list nests deeper than its bounds allow");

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
