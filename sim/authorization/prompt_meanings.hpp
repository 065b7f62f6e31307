#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi::sim {

// The English meaning of an administrator prompt, looked up in a table of
// lines "PROMPT<tab>MEANING" (lines that begin with # and lines without a tab
// are skipped). A * in PROMPT matches any text, also none, and that text
// takes the place of a * in MEANING; the first line that matches counts.
// Nothing when no line matches.
std::optional<std::string> promptMeaning(std::string_view prompt, std::string_view table);

// The table that lies beside the running program, prompt-meanings.txt: in the
// simulated Mac, /usr/libexec/sim/prompt-meanings.txt. Empty when there is
// none or it is larger than any table of ours would be.
std::string installedPromptMeanings();

}  // namespace velmorandi::sim
