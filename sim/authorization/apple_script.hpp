#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmorandi::sim {

// The one statement the simulated osascript understands.
struct AdministratorShellScript {
    std::string script;
    std::string prompt;
};

// Reads `do shell script "S" with administrator privileges with prompt "P"`,
// with nothing before or after it. The two string literals know the escapes
// of AppleScript: \" \\ \n \r \t; any other backslash sequence (\u0001, \/,
// \b ...) is a syntax error there, and so it is here. Characters other than
// the closing quote and the backslash stand for themselves, line ends and
// non-ASCII included. Nothing when the text is not of that form.
std::optional<AdministratorShellScript> readAdministratorShellScript(std::string_view text);

// The AppleScript string literal, quotes included, that stands for `text`:
// the quote and the backslash escaped, line ends and tabs as \n \r \t,
// every other byte as it is. readAdministratorShellScript reads it back.
std::string appleScriptLiteral(std::string_view text);

}  // namespace velmorandi::sim
