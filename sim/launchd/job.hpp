#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmorandi::sim {

// What launchctl reads from a launch daemon property list.
struct Job {
    std::string label;
    std::filesystem::path executable;                // "Program", or else the first program argument
    std::vector<std::string> arguments;              // the whole argument vector, its first element included
    std::map<std::string, std::string> environment;  // "EnvironmentVariables"
    // Time between SIGTERM and SIGKILL when the job is stopped ("ExitTimeOut").
    std::chrono::seconds exitTimeout{5};
    // Whether what is left of the job's process group survives the job.
    bool abandonProcessGroup = false;
    // Shortest time between two launches ("ThrottleInterval"; launchd's 10 s).
    std::chrono::seconds throttleInterval{10};
    // When the job is started again after it has exited ("KeepAlive"): true
    // always; a dictionary by how it ended, where either condition given
    // suffices; neither (false, or left out): only on demand.
    struct KeepAlive {
        bool always = false;
        std::optional<bool> successfulExit;  // true: again after an exit with status 0; false: after any other end
        std::optional<bool> crashed;         // true: again after a crash (a fault's signal); false: after any other end
    } keepAlive;
    // The job's Mach services ("MachServices"): a connection to one while the
    // job is down starts it.
    std::vector<std::string> machServices;
};

// Whether launchd starts `job` again by itself, with no demand, after it
// ended with `waitStatus` (as waitpid reports it; a job that could not be
// started counts as one that exited with 78, EX_CONFIG).
bool keptAlive(const Job& job, int waitStatus);

// The job of the property list (XML or binary) at `plist`. Nothing when the
// file cannot be read, is no dictionary, or lacks a "Label" usable as a file
// name or a non-empty "ProgramArguments" of text.
std::optional<Job> readJob(const std::filesystem::path& plist);

// Where launchctl keeps the loaded jobs: $SIM_LAUNCHD_DIR, or else
// $SIM_ROOT/var/run/sim/launchd.
std::filesystem::path launchdStateDirectory();

// Where the Mach services' sockets are (the XPC stand-in): $SIM_XPC_DIR, or
// else $SIM_ROOT/var/run/xpc.
std::filesystem::path machServiceDirectory();

// The environment a job starts with: PATH as launchd sets it for daemons,
// the settings of the simulated Mac that reach us (SIM_* and the sanitizer
// options), then the job's own variables.
std::map<std::string, std::string> jobEnvironment(const Job& job);

}  // namespace velmorandi::sim
