#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmorandi {

// The code-signing requirement the daemon imposes on its clients. With a
// team pinned: `anchor apple generic and identifier "X" and certificate
// leaf[subject.OU] = "T"`. Otherwise the identifier and the code-directory
// hash read from `controlCDHash`: `identifier "X" and cdhash H"D"`. Every
// doubt about that file gives "never", which no code satisfies.
// The identifier and team are inserted as they are: only constants are passed.
std::string requirement(std::string_view identifier, std::string_view teamID,
                        const std::filesystem::path& controlCDHash);

// The daemon's form: the built-in team and the installed control.cdhash.
std::string requirement(std::string_view identifier);

}  // namespace velmorandi
