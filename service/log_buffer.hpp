#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/limits.hpp"

namespace velmorandi {

// The most recent lines of the core's output, oldest first: at most
// maxLogLines lines and maxLogBytes bytes of decoded text, the oldest lines
// dropped first. A line that decodes to more than maxLogLineBytes keeps its
// first characters (code points, when one character alone is longer)
// followed by cutMark, all within maxLogLineBytes; the rest of it is never
// decoded nor searched. The core's output arrives on a reader thread;
// logLock is held only to move lines in or copy them out, so a reader never
// waits on the work done for a chunk or a reply.
class LogBuffer {
public:
    static constexpr std::size_t capacity = maxLogLines;
    // "…" (U+2026) ends a line whose rest was dropped.
    static constexpr std::string_view cutMark = "\xE2\x80\xA6";

    // Decodes a chunk of output (invalid UTF-8 replaced), splits it at every
    // Unicode newline character and appends the non-empty pieces. Chunks are
    // split on their own: a line that arrives in two chunks makes two lines.
    void append(std::string_view chunk);

    void clear();

    std::vector<std::string> snapshot() const;

    // The lines joined by line feeds, cut at a user-perceived character
    // boundary to the newest text of at most `characters` characters and
    // `bytes` bytes. Copies out only as many of the newest lines as it returns.
    std::string recentText(std::size_t characters, std::size_t bytes = maxLogsReplyBytes) const;

    // The last `count` lines that mention "fatal", "error" or "failed" in any
    // letter case, joined by line feeds.
    std::string lastErrors(std::size_t count) const;

private:
    struct Line {
        std::string text;
        std::size_t characters;  // user-perceived characters
        bool mentionsFailure;    // decided once, when the line arrives
    };

    static Line keptLine(std::string_view bytes);

    mutable std::mutex logLock;
    std::deque<Line> logLines;
    std::size_t logBytes = 0;  // of the texts in logLines
};

}  // namespace velmorandi
