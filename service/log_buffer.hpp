#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/limits.hpp"

namespace velmorandi {

// The most recent lines of the core's output, oldest first. The core's
// output arrives on a reader thread; everything here takes logLock.
class LogBuffer {
public:
    static constexpr std::size_t capacity = maxLogLines;

    // Decodes a chunk of output (invalid UTF-8 replaced), splits it at every
    // Unicode newline character and appends the non-empty pieces. Chunks are
    // split on their own: a line that arrives in two chunks makes two lines.
    void append(std::string_view chunk);

    void clear();

    std::vector<std::string> snapshot() const;

    // The lines joined by line feeds, cut to the last `limit` user-perceived
    // characters. Looks only at as many of the newest lines as it returns.
    std::string recentText(std::size_t limit) const;

    // The last `count` lines that mention "fatal", "error" or "failed" in any
    // letter case, joined by line feeds.
    std::string lastErrors(std::size_t count) const;

private:
    struct Line {
        std::string text;
        std::size_t characters;  // user-perceived characters
    };

    mutable std::mutex logLock;
    std::deque<Line> logLines;
};

}  // namespace velmorandi
