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
};

// The job of the property list (XML or binary) at `plist`. Nothing when the
// file cannot be read, is no dictionary, or lacks a "Label" usable as a file
// name or a non-empty "ProgramArguments" of text.
std::optional<Job> readJob(const std::filesystem::path& plist);

// Where launchctl keeps the loaded jobs: $SIM_LAUNCHD_DIR, or else
// $SIM_ROOT/var/run/sim/launchd.
std::filesystem::path launchdStateDirectory();

// The environment a job starts with: PATH as launchd sets it for daemons,
// the settings of the simulated Mac that reach us (SIM_* and the sanitizer
// options), then the job's own variables.
std::map<std::string, std::string> jobEnvironment(const Job& job);

}  // namespace velmorandi::sim
