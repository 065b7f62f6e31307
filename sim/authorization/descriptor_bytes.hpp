#pragma once

#include <string>

namespace velmorandi::sim {

// Writes every byte, going on after EINTR and stopping at the first failure:
// the stand-ins' own output, where a reader that went away ends the story.
void writeAll(int fd, const std::string& bytes);

// The whole contents of a file from its start (pread), whatever the
// descriptor's offset: a script's captured output or errors.
std::string contentsOf(int fd);

}  // namespace velmorandi::sim
