/*
 * Builds the two texts that sudo hands to osascript, the root shell script and the prompt, and
 * reads back what the script printed. Words reach /bin/sh through shellQuoted, while the prompt
 * has its own quoting that is only meant for display. The script and readSudoResult share one
 * format, so a change to the header line in one must be made in the other. The header carries the
 * output's length in bytes, which lets the reader split output from errors whatever either
 * contains.
 */
#include "sim/authorization/sudo_script.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

namespace velmorandi::sim {
namespace {

// Bounds the command text alone: the prompt's opening words and the ellipsis come on top of it.
constexpr std::size_t longestShownCommand = 300;

// An empty word needs quotes, since it would otherwise not be visible in the line at all.
bool needsNoQuotes(std::string_view word) {
    if (word.empty()) return false;
    for (const char c : word)
        if (!std::isalnum(static_cast<unsigned char>(c)) &&
            std::string_view("@%+=:,./_-").find(c) == std::string_view::npos)
            return false;
    return true;
}

std::string shown(std::string_view word) {
    if (needsNoQuotes(word)) return std::string(word);
    std::string text = "'";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two hex digits and the closing null: byte 0x1b
            // becomes \x1b.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        } else if (c == '\'') {
            text += "'\\''";
        } else {
            text += c;
        }
    }
    return text + "'";
}

// A decimal number that fills `text`.
std::optional<long long> number(std::string_view text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so "12x" is caught by the end
    // check; it accepts a minus sign, so negative values are refused separately.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::string shellQuoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command's streams go to two files first, because the output's length has to be printed ahead
// of the output. The status is saved directly after the command, before another command replaces
// $?.
std::string sudoScript(const std::vector<std::string>& command, const std::string& directory, const std::string& user,
                       uid_t uid) {
    // Each @NAME@ stands for words already quoted for /bin/sh.
    const std::string script = R"script(cd @DIRECTORY@ 2>/dev/null || cd /
PATH=@PATH@
SUDO_USER=@USER@
SUDO_UID=@UID@
export PATH SUDO_USER SUDO_UID
sudo_results=$(mktemp -d) || exit 1
if command -v @PROGRAM@ >/dev/null 2>&1; then
  @COMMAND@ >"$sudo_results/output" 2>"$sudo_results/errors" </dev/null
  sudo_status=$?
else
  : >"$sudo_results/output"
  printf 'sudo: %s: command not found\n' @PROGRAM@ >"$sudo_results/errors"
  sudo_status=1
fi
printf '%s %s\n' "$sudo_status" "$(wc -c <"$sudo_results/output")"
cat "$sudo_results/output" "$sudo_results/errors"
rm -rf "$sudo_results"
)script";
    std::string words;
    // Quoting word by word keeps the boundaries: ls and "a b" become 'ls' 'a b', two words again
    // in the shell.
    for (const auto& word : command) words += (words.empty() ? "" : " ") + shellQuoted(word);
    const std::pair<std::string_view, std::string> values[] = {
        {"@DIRECTORY@", shellQuoted(directory)},
        {"@PATH@", rootPath},
        {"@USER@", shellQuoted(user)},
        {"@UID@", std::to_string(uid)},
        {"@PROGRAM@", shellQuoted(command.empty() ? "" : command[0])},
        {"@COMMAND@", words},
    };
    // One pass from the front, so that nothing put in is looked at again.
    std::string filled;
    for (std::size_t at = 0; at < script.size();) {
        bool replaced = false;
        // Every marker ends in @, so none is the beginning of another and their order here does
        // not matter.
        for (const auto& [name, value] : values)
            if (script.compare(at, name.size(), name) == 0) {
                filled += value;
                at += name.size();
                replaced = true;
                break;
            }
        if (!replaced) filled += script[at++];
    }
    return filled;
}

std::string sudoPrompt(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& word : command) {
        if (!line.empty()) line += " ";
        line += shown(word);
        if (line.size() > longestShownCommand) {
            // Cut at a character's start, not inside a UTF-8 sequence.
            std::size_t end = longestShownCommand;
            while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) --end;
            // If byte 300 continues a character begun at 299, the cut falls at 299 and that
            // character is dropped whole.
            line = line.substr(0, end) + "…";
            break;
        }
    }
    return "sudo wants to run as root: " + line;
}

// For example, "0 3\nabcxyz" gives status 0, output "abc" and errors "xyz".
std::optional<SudoResult> readSudoResult(std::string_view text) {
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view head = text.substr(0, lineEnd);
    const auto space = head.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto status = number(head.substr(0, space));
    const auto length = number(head.substr(space + 1));
    text.remove_prefix(lineEnd + 1);
    // The header is already removed from the text here, so the length is compared with the body
    // alone; a larger length means the block was cut short.
    if (!status || *status > 255 || !length || static_cast<unsigned long long>(*length) > text.size())
        return std::nullopt;
    const auto size = static_cast<std::size_t>(*length);
    return SudoResult{static_cast<int>(*status), std::string(text.substr(0, size)), std::string(text.substr(size))};
}

}  // namespace velmorandi::sim
