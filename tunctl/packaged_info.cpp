#include "tunctl/packaged_info.hpp"

#include <system_error>

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/property_list.hpp"

namespace velmorandi {
namespace {

// The directory that holds what `path` names. A last component ".." is a
// step up like any other, so it is not removed but followed by one more.
std::filesystem::path withoutLastComponent(const std::filesystem::path& path) {
    if (path.filename() == "..") return path / "..";
    return path.parent_path();
}

}  // namespace

std::filesystem::path contentsDirectory(const std::filesystem::path& toolPath) {
    std::error_code ignored;  // without a current directory the path stays relative
    std::filesystem::path path = std::filesystem::absolute(toolPath, ignored);
    if (path.empty()) path = toolPath;
    // "." and empty segments name no further directory; ".." stays, since it
    // may cross a link.
    std::filesystem::path segments;
    for (const auto& segment : path)
        if (!segment.empty() && segment != ".") segments /= segment;
    return withoutLastComponent(withoutLastComponent(segments));
}

Json packagedInfo(const std::filesystem::path& toolPath) {
    std::optional<Json> info;
    try {
        info = readPropertyList(readFile(contentsDirectory(toolPath) / "Info.plist"));
    } catch (const Error&) {
        return Json::object();
    }
    if (!info || !info->is_object()) return Json::object();
    return *info;
}

}  // namespace velmorandi
