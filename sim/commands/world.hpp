#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmorandi::sim {

// Where the stand-in commands keep the state of the simulated Mac. Every path
// is the macOS one unless the environment moves it, so tests can point the
// commands at a temporary directory:
//
//   SIM_ROOT         prefix put before every default path below (default: none)
//   SIM_PREFERENCES  the network preferences
//                    (default /Library/Preferences/SystemConfiguration/preferences.plist)
//   SIM_DYNAMIC_STORE the dynamic store that sim-network edits
//                    (default /var/run/configd/dynamic-store.plist)
//   SIM_STATE_DIR    the commands' own records (default /var/run/sim)
//
// Files in the state directory:
//   commands.log     one line per run of dscacheutil -flushcache and
//                    killall -HUP mDNSResponder: the command line
//   runs.log         while it exists, one line per run of any of these
//                    commands (see traceRun)
//   crash            crash hooks, one per line (see CrashHook)
//   crash-counts/    how many calls each crash hook has counted so far
//   preferences.lock held while a command edits the preferences or the
//                    dynamic store

std::filesystem::path worldPath(std::string_view macPath);
std::filesystem::path preferencesFile();
std::filesystem::path dynamicStoreFile();
std::filesystem::path stateDirectory();

// Appends the command line `words` to commands.log.
void recordRun(const std::vector<std::string>& words);

// While runs.log exists in the state directory, appends to it one line for
// this run: `BEGAN ENDED PARENT STATUS COMMAND ARGUMENTS...`, the times in
// microseconds of the real-time clock (from the command's start to its end,
// so the time of loading the program is left out), PARENT the pid of the
// process that ran it. A benchmark creates the file to see what a request
// ran, and when.
void traceRun(std::string_view command, const std::vector<std::string>& arguments,
              std::chrono::system_clock::time_point began, int status);

// Lets a test crash the program that runs a command at a chosen call, as if
// it had been killed while the command ran, or kill the command itself. A
// hook is `KEY:K:WHEN`: KEY names the calls it counts, either the command
// ("route", "networksetup") or the command and its verb ("route/add",
// "route/delete", "route/get", "networksetup/setdnsservers"); K is the call,
// counted from 1, on which the parent process gets SIGKILL; WHEN is "before"
// (the command then does nothing and exits 1), "after" (the command acts,
// prints, then kills its parent and exits 0) or "dies" (the command acts,
// prints, then dies of SIGKILL itself instead, leaving its parent running).
// Hooks come from the environment variable SIM_CRASH (separated by commas)
// and from the lines of the file `crash` in the state directory. Each KEY's
// count lives in crash-counts/KEY ("/" written "."), shared by all
// processes; remove the file to count afresh.
class CrashHook {
public:
    CrashHook(std::string_view command, std::string_view verb);

    // True when the parent has been killed and the command must not act.
    bool crashBefore() const;
    void afterActing() const;

private:
    bool before_ = false;
    bool after_ = false;
    bool dies_ = false;
};

}  // namespace velmorandi::sim
