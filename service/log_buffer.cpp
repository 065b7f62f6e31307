#include "service/log_buffer.hpp"

#include "platform/text.hpp"

namespace velmorandi {
namespace {

bool mentionsFailure(const std::string& line) {
    const std::string folded = caseFolded(line);
    return folded.find("fatal") != std::string::npos || folded.find("error") != std::string::npos ||
           folded.find("failed") != std::string::npos;
}

}  // namespace

void LogBuffer::append(std::string_view chunk) {
    const std::string text = decodeUTF8Lossy(chunk);
    std::vector<Line> pieces;
    const std::string_view rest = text;
    std::size_t start = 0;
    for (std::size_t offset = 0; offset <= rest.size();) {
        const std::size_t length = offset < rest.size() ? newlineLength(rest.substr(offset)) : 1;
        if (length == 0) {
            ++offset;
            continue;
        }
        if (offset > start) {
            std::string piece(rest.substr(start, offset - start));
            const std::size_t characters = characterStarts(piece).size();
            pieces.push_back({std::move(piece), characters});
        }
        offset += length;
        start = offset;
    }

    const std::lock_guard lock(logLock);
    for (auto& piece : pieces) logLines.push_back(std::move(piece));
    while (logLines.size() > capacity) logLines.pop_front();
}

void LogBuffer::clear() {
    const std::lock_guard lock(logLock);
    logLines.clear();
}

std::vector<std::string> LogBuffer::snapshot() const {
    const std::lock_guard lock(logLock);
    std::vector<std::string> lines;
    for (const auto& line : logLines) lines.push_back(line.text);
    return lines;
}

std::string LogBuffer::recentText(std::size_t limit) const {
    // The newest lines that together reach the limit, oldest of them first.
    // No character spans a line feed, so the joined text has as many
    // characters as its lines, plus one for each line feed between them.
    std::deque<const Line*> taken;
    std::size_t characters = 0;
    const std::lock_guard lock(logLock);
    for (auto line = logLines.rbegin(); line != logLines.rend() && characters < limit; ++line) {
        characters += line->characters + (taken.empty() ? 0 : 1);
        taken.push_front(&*line);
    }
    std::string text;
    for (const Line* line : taken) {
        if (line != taken.front()) text += '\n';
        text += line->text;
    }
    if (characters <= limit) return text;
    // The excess lies within the oldest line taken and the line feed after it.
    const std::size_t excess = characters - limit;
    const auto starts = characterStarts(taken.front()->text);
    return text.substr(excess < starts.size() ? starts[excess] : taken.front()->text.size());
}

std::string LogBuffer::lastErrors(std::size_t count) const {
    std::deque<std::string> matches;
    {
        const std::lock_guard lock(logLock);
        for (const auto& line : logLines) {
            if (!mentionsFailure(line.text)) continue;
            matches.push_back(line.text);
            if (matches.size() > count) matches.pop_front();
        }
    }
    std::string text;
    for (const auto& match : matches) {
        if (&match != &matches.front()) text += '\n';
        text += match;
    }
    return text;
}

}  // namespace velmorandi
