#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace velmorandi::sim {

// The authorization service of the simulated Mac, which stands in for the
// administrator prompt that osascript's `do shell script ... with
// administrator privileges` shows.
//
//   SIM_AUTHORIZATION_SOCKET  its Unix socket
//                             (default $SIM_ROOT/var/run/sim/authorization.sock)
//   SIM_AUTHORIZATION_DIR     its records and settings
//                             (default $SIM_ROOT/var/run/sim/authorization)
//
// Files in that directory:
//   answer            "cancel" to cancel every prompt from now on; "consent"
//                     or no file to consent; "ask" to put each prompt to the
//                     person at the caller's terminal (the simulated Mac has no
//                     screen of its own), which cancels when there is none;
//                     anything else cancels
//   prompts           one JSON object per prompt shown, one a line:
//                     {"prompt", "script", "user", "answer"}
//   authorizationd.pid, .lock, .log   the service's process id, its lock,
//                     and its standard output and error once detached
//
// The wire, in frames of a 4-byte big-endian length and that many bytes:
// osascript sends the prompt, then the script. The service answers "cancel",
// or "consent" followed by the script's exit status (decimal), its standard
// output and its standard error. When it is to ask, it first sends "ask";
// osascript puts the prompt on its terminal and sends back "consent" or
// "cancel", and the service goes on as if that were its answer.
std::filesystem::path authorizationSocket();
std::filesystem::path authorizationDirectory();

inline constexpr const char* consentAnswer = "consent";
inline constexpr const char* cancelAnswer = "cancel";
inline constexpr const char* askAnswer = "ask";

// The environment a script runs with: what a root shell of `do shell script`
// gets, and the settings of the simulated Mac (SIM_* and the sanitizer
// options) that reach the service.
std::map<std::string, std::string> scriptEnvironment();

}  // namespace velmorandi::sim
