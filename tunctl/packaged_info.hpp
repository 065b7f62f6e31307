#pragma once

#include <filesystem>

#include "platform/formats/json.hpp"

namespace velmorandi {

// The bundle's Contents directory for a tool started as `toolPath`
// (X/Contents/MacOS/velmorandi-tunctl gives X/Contents); a relative path is
// taken relative to the current directory. "." and empty segments are dropped
// before the last component is removed twice; ".." is kept as written, and
// removing a last ".." adds another (a/b/.. less its last component is
// a/b/../..), as for a URL. The installer and the prompt both find the
// bundle through this one function.
std::filesystem::path contentsDirectory(const std::filesystem::path& toolPath);

// The information property list of the application bundle that holds the
// tool started as `toolPath`: Contents/Info.plist, in the XML or the binary
// form, read anew on every call. An empty object when the file is missing,
// unreadable or not a dictionary.
Json packagedInfo(const std::filesystem::path& toolPath);

}  // namespace velmorandi
