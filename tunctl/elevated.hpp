#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/formats/json.hpp"

namespace velmorandi {

// `text` as an AppleScript string literal: the JSON string, slashes left
// as they are. Throws the JSON writer's error when `text` is not UTF-8.
std::string appleScriptLiteral(std::string_view text);

// The AppleScript that runs `script` as root after the administrator prompt
// naming the application whose information property list is `info`.
std::string elevationAppleScript(std::string_view script, const Json& info);

// Runs `script` with /bin/sh as root through `osascript` and the
// administrator prompt, the prompt naming the bundle of the tool started as
// `toolPath`. Standard input is the null device; whatever osascript prints
// goes to our own standard output and standard error. Throws the launch error
// when osascript cannot be started, and Error{elevationFailed, 1} when it
// ends with another status than 0 (cancelled prompt or failed script).
void elevated(std::string_view script, const std::filesystem::path& toolPath,
              const std::filesystem::path& osascript = "/usr/bin/osascript");

}  // namespace velmorandi
