#include "service/log_buffer.hpp"

#include <algorithm>
#include <utility>

#include "platform/formats/text.hpp"

namespace velmorandi {
namespace {

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool mentionsFailure(const std::string& folded) {
    return folded.find("fatal") != std::string::npos || folded.find("error") != std::string::npos ||
           folded.find("failed") != std::string::npos;
}

bool continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The length of the longest prefix of `text` (valid UTF-8, longer than
// `budget`) that ends where a character does and holds at most `budget`
// bytes; when a single character is longer, the cut falls between two of its
// code points.
std::size_t cutAt(std::string_view text, std::size_t budget) {
    // Whether a character begins at an offset depends on the code point
    // there, so segmentation runs to the end of the one at `budget`.
    std::size_t end = budget + 1;
    while (end < text.size() && continuation(text[end])) ++end;
    if (ascii(text.substr(0, end))) return budget;
    const auto starts = characterStarts(text.substr(0, end));
    const std::size_t last = *(std::upper_bound(starts.begin(), starts.end(), budget) - 1);
    if (last > 0) return last;
    std::size_t cut = budget;
    while (continuation(text[cut])) --cut;
    return cut;
}

// The offset and length of the first newline character of `bytes` from
// `from` on; the end and 0 when there is none. Split before decoding: no
// newline character begins inside a UTF-8 sequence or an invalid one, so the
// pieces are those of the decoded text.
std::pair<std::size_t, std::size_t> nextNewline(std::string_view bytes, std::size_t from) {
    for (std::size_t offset = from; offset < bytes.size(); ++offset) {
        const auto byte = static_cast<unsigned char>(bytes[offset]);
        if ((byte < 0x0A || byte > 0x0D) && byte != 0xC2 && byte != 0xE2) continue;  // cheap before exact
        if (const std::size_t length = newlineLength(bytes.substr(offset))) return {offset, length};
    }
    return {bytes.size(), 0};
}

// Where `line` must begin so that at least `characters` characters and
// `bytes` bytes are dropped from its front: a character boundary, or its end.
std::size_t frontCut(std::string_view line, std::size_t characters, std::size_t bytes) {
    if (characters == 0 && bytes == 0) return 0;
    const auto starts = characterStarts(line);
    const auto first = starts.begin() + static_cast<std::ptrdiff_t>(std::min(characters, starts.size()));
    const auto found = std::lower_bound(first, starts.end(), bytes);
    return found != starts.end() ? *found : line.size();
}

// Lines given newest first, joined oldest first, the oldest from `skip` on.
std::string joinedOldestFirst(const std::vector<std::string>& newestFirst, std::size_t skip = 0) {
    std::string text;
    std::size_t size = 0;
    for (const auto& line : newestFirst) size += line.size() + 1;
    text.reserve(size);
    for (auto line = newestFirst.rbegin(); line != newestFirst.rend(); ++line) {
        if (line == newestFirst.rbegin())
            text.append(*line, skip);
        else
            text.append("\n").append(*line);
    }
    return text;
}

}  // namespace

LogBuffer::Line LogBuffer::keptLine(std::string_view bytes) {
    // One code point past the bound tells whether the line is longer, and
    // whether a character ends at the cut.
    std::string text = decodeUTF8Lossy(bytes, maxLogLineBytes + 4);
    const bool cut = text.size() > maxLogLineBytes;
    if (cut) text.resize(cutAt(text, maxLogLineBytes - cutMark.size()));
    // Most output is ASCII: there folding is lowering, and every character
    // is one byte (a line holds no carriage return, the one that joins).
    const bool asciiOnly = ascii(text);
    const bool failure = mentionsFailure(asciiOnly ? asciiLowered(text) : caseFolded(text));
    if (cut) text.append(cutMark);
    const std::size_t characters =
        asciiOnly ? text.size() - (cut ? cutMark.size() - 1 : 0) : characterStarts(text).size();
    return {std::move(text), characters, failure};
}

void LogBuffer::append(std::string_view chunk) {
    std::vector<Line> pieces;
    for (std::size_t start = 0; start < chunk.size();) {
        const auto [end, length] = nextNewline(chunk, start);
        if (end > start) pieces.push_back(keptLine(chunk.substr(start, end - start)));
        start = end + length;
    }

    const std::lock_guard lock(logLock);
    for (auto& piece : pieces) {
        logBytes += piece.text.size();
        logLines.push_back(std::move(piece));
    }
    while (logLines.size() > capacity || logBytes > maxLogBytes) {
        logBytes -= logLines.front().text.size();
        logLines.pop_front();
    }
}

void LogBuffer::clear() {
    const std::lock_guard lock(logLock);
    logLines.clear();
    logBytes = 0;
}

std::vector<std::string> LogBuffer::snapshot() const {
    const std::lock_guard lock(logLock);
    std::vector<std::string> lines;
    for (const auto& line : logLines) lines.push_back(line.text);
    return lines;
}

std::string LogBuffer::recentText(std::size_t characterLimit, std::size_t byteLimit) const {
    // The newest lines that together reach a limit. No character spans a
    // line feed, so the joined text has as many characters as its lines,
    // plus one for each line feed between them.
    std::vector<std::string> taken;
    std::size_t characters = 0;
    std::size_t bytes = 0;
    {
        const std::lock_guard lock(logLock);
        for (auto line = logLines.rbegin(); line != logLines.rend() && characters < characterLimit && bytes < byteLimit;
             ++line) {
            const std::size_t separator = taken.empty() ? 0 : 1;
            characters += line->characters + separator;
            bytes += line->text.size() + separator;
            taken.push_back(line->text);
        }
    }
    if (taken.empty()) return {};
    // The excess lies within the oldest line taken and the line feed after it.
    const std::size_t skip =
        frontCut(taken.back(), characters - std::min(characters, characterLimit), bytes - std::min(bytes, byteLimit));
    return joinedOldestFirst(taken, skip);
}

std::string LogBuffer::lastErrors(std::size_t count) const {
    std::vector<std::string> matches;
    {
        const std::lock_guard lock(logLock);
        for (auto line = logLines.rbegin(); line != logLines.rend() && matches.size() < count; ++line)
            if (line->mentionsFailure) matches.push_back(line->text);
    }
    return joinedOldestFirst(matches);
}

}  // namespace velmorandi
