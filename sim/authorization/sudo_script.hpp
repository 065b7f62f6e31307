#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorandi::sim {

// How the simulated Mac's sudo runs a command as root: as a `do shell
// script` behind the administrator prompt, whose /bin/sh runs the script
// below. The script reports the command's exit status, standard output and
// standard error in one block on its own standard output and always exits 0,
// since osascript shows a failed script's output only as a message.

// The PATH a command runs with as root: the administrator's commands in
// /usr/local/sbin first.
inline constexpr const char* rootPath = "/usr/local/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// `text` as one word of /bin/sh: in single quotes, a single quote in it
// written as '\''. Nothing in it is expanded.
std::string shellQuoted(std::string_view text);

// The script that runs `command` (its first element the program, found on
// rootPath) in `directory` (or / when that cannot be entered), standard input
// the null device, with SUDO_USER and SUDO_UID naming the caller. Its output:
//   STATUS OUTPUT_LENGTH\n OUTPUT ERRORS
// A program that is not found gives `sudo: NAME: command not found`, status 1.
std::string sudoScript(const std::vector<std::string>& command, const std::string& directory, const std::string& user,
                       uid_t uid);

// The prompt's text: the command line, each word as the person typed it
// when it needs no quotes, else in single quotes with control characters
// shown as \n, \t or \xHH so that nothing in it moves the terminal; at most
// about 300 bytes of it.
std::string sudoPrompt(const std::vector<std::string>& command);

struct SudoResult {
    int status = 0;
    std::string output;
    std::string errors;
};

// What the script wrote; nothing when it is not of that form.
std::optional<SudoResult> readSudoResult(std::string_view text);

}  // namespace velmorandi::sim
