/*
 * Translates administrator prompts with a plain text table. One function loads the table from the
 * program's own directory, and the other walks it line by line, matching the prompt and carrying
 * the wildcard's text over into the meaning. A table that cannot be loaded becomes an empty
 * string, which simply matches nothing.
 */
#include "sim/authorization/prompt_meanings.hpp"

#include <fstream>
#include <system_error>

namespace velmorandi::sim {
namespace {

constexpr std::uintmax_t largestTable = 64 * 1024;

// Whether `text` fits `pattern`, a text with at most one * in it; the text
// the * stands for goes into `wildcard`.
bool fits(std::string_view text, std::string_view pattern, std::string_view& wildcard) {
    const auto star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    const std::string_view head = pattern.substr(0, star), tail = pattern.substr(star + 1);
    if (tail.find('*') != std::string_view::npos) return false;
    // The length test keeps head and tail from overlapping: "aba" begins with "ab" and ends with
    // "ba", yet its 3 characters cannot fit "ab*ba", which needs 4.
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
    wildcard = text.substr(head.size(), text.size() - head.size() - tail.size());
    return true;
}

}  // namespace

std::optional<std::string> promptMeaning(std::string_view prompt, std::string_view table) {
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto tab = line.find('\t');
        if (line.starts_with('#') || tab == std::string_view::npos) continue;
        std::string_view wildcard;
        if (!fits(prompt, line.substr(0, tab), wildcard)) continue;
        std::string meaning(line.substr(tab + 1));
        // A pattern without a * leaves the wildcard empty, so a * in its meaning is removed.
        if (const auto star = meaning.find('*'); star != std::string::npos) meaning.replace(star, 1, wildcard);
        return meaning;
    }
    return std::nullopt;
}

std::string installedPromptMeanings() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto path = program.parent_path() / "prompt-meanings.txt";
    const auto size = std::filesystem::file_size(path, error);
    // Checked before the string is allocated, so the file's size cannot demand more than 64 KiB.
    if (error || size > largestTable) return {};
    std::ifstream in(path, std::ios::binary);
    std::string table(static_cast<std::size_t>(size), '\0');
    if (!in.read(table.data(), static_cast<std::streamsize>(table.size()))) return {};
    return table;
}

}  // namespace velmorandi::sim
