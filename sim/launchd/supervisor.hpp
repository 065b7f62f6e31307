#pragma once

#include <chrono>
#include <filesystem>

#include "sim/launchd/job.hpp"

namespace velmorandi::sim {

// Shortest time between two launches of a job. launchd waits 10 seconds
// ("ThrottleInterval"); one keeps the tests that watch a relaunch short.
inline constexpr std::chrono::milliseconds throttleInterval{1000};

// Files of a job in the state directory.
struct JobFiles {
    explicit JobFiles(const std::string& label);

    std::filesystem::path lock;   // held (flock) by the supervisor while the job is loaded
    std::filesystem::path state;  // JSON: label, supervisor, pid, launches, lastExitStatus
    std::filesystem::path log;    // the job's standard output and error, and the supervisor's notes
};

// Keeps `job` running until SIGTERM, SIGINT or SIGHUP: starts it as a
// session and process group of its own (standard input the null device,
// standard output and error appended to the log), and when it exits, kills
// what is left of its group (unless abandonProcessGroup) and starts it again,
// at least throttleInterval after the previous launch. On the stop signal
// sends SIGTERM to the group, SIGKILL after the job's exit timeout, and
// removes the state file. Writes one byte to `ready` (then closes it) once
// the first launch has been attempted. Returns the exit status for the
// supervisor process.
int superviseJob(const Job& job, int ready);

}  // namespace velmorandi::sim
