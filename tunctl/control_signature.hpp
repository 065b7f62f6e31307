#pragma once

#include <filesystem>
#include <string>

namespace velmorandi {

inline constexpr const char* runningExecutable = "/proc/self/exe";

// The code-directory hash of the signed executable at `executable`, two
// lowercase hexadecimal digits per byte (40 for the platform's 20 bytes). The installer asks it of the file
// this process was started from, never of the path in its argument vector,
// which whoever starts the tool chooses. Throws Error{"Control signature
// missing", 1} when the file cannot be opened as code, Error{"Control
// signature invalid", 1} when it carries no signing information.
std::string codeDirectoryHash(const std::filesystem::path& executable = runningExecutable);

}  // namespace velmorandi
