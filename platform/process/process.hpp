#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmorandi {

enum class ChildInput {
    nullDevice,
    inherited,
};

enum class ChildOutput {
    joined,           // standard output and standard error on one pipe
    errorsDiscarded,  // standard output on a pipe, standard error to the null device
    inherited,        // both go where ours go; nothing is captured
};

struct ChildOptions {
    ChildInput input = ChildInput::nullDevice;
    ChildOutput output = ChildOutput::joined;
    // Captured bytes beyond this are read and dropped; outputExceeded tells.
    std::optional<std::size_t> outputLimit = std::nullopt;
};

struct ChildResult {
    // The exit status, or the number of the signal that ended the child.
    int status = 0;
    std::string output;
    bool outputExceeded = false;
};

// Runs `executable` (an absolute path) with `arguments` and no shell, reads
// its output to the end, then waits for it. The child inherits the
// environment and, unless told otherwise, the current directory. Throws
// Error{cocoaErrorDomain, 4 or 256} when the program cannot be started.
ChildResult runChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options = {});

}  // namespace velmorandi
