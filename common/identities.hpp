#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace velmorandi {

// Mach service name of the daemon, its launchd label and the last element of
// its state directory.
inline constexpr std::string_view serviceLabel = "com.velmorandi.app.4e9d21c07ab83f5e6d10.tun";
// Code-signing identifier of velmorandi-tunctl, the one client the daemon admits.
inline constexpr std::string_view serviceControlID = "com.velmorandi.app.4e9d21c07ab83f5e6d10.tunctl";
// Code-signing identifier of velmorandi-tun-helper, demanded by the control tool.
inline constexpr std::string_view serviceHelperID = "com.velmorandi.app.4e9d21c07ab83f5e6d10.tun-helper";
// The name the daemon's lines carry in the system log: its executable's.
inline constexpr std::string_view systemLogIdent = "velmorandi-tun-helper";

// Signing team of both programs (a build setting); empty pins the control
// tool by its code-directory hash instead.
extern const std::string_view pinnedTeamID;

// The application's display name (a build setting).
extern const std::string_view displayName;

using PinTable = std::map<std::string, std::string, std::less<>>;

// Expected SHA-256 digest of each core the daemon may start, by engine name,
// as 64 lowercase hexadecimal digits. Built once, on first use, from thread
// to thread.
const PinTable& corePins();

// Expected SHA-256 digest of the daemon the control tool installs. Defined
// only in the control tool, by its build, from the daemon it ships.
extern const std::string_view helperPin;

// "/Library/Application Support/" + serviceLabel, the daemon's state directory.
std::filesystem::path serviceStateDirectory();

}  // namespace velmorandi
