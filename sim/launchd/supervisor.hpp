#pragma once

#include <chrono>
#include <filesystem>

#include "sim/launchd/job.hpp"

namespace velmorandi::sim {

// Shortest time between two launches of a job: its "ThrottleInterval"
// (launchd's 10 s), unless the simulated Mac's test setting, a number of
// seconds in the state directory's file "throttle-interval", replaces it for
// every job (for tests that crash a daemon many times).
std::chrono::milliseconds throttleInterval(const Job& job);

// Files of a job in the state directory.
struct JobFiles {
    explicit JobFiles(const std::string& label);

    std::filesystem::path lock;   // held (flock) by the supervisor while the job is loaded
    std::filesystem::path state;  // JSON: label, supervisor, pid, launches, lastExitStatus
    std::filesystem::path log;    // the job's standard output and error, and the supervisor's notes
};

// Keeps `job` loaded until SIGTERM, SIGINT or SIGHUP: starts it as a
// session and process group of its own (standard input the null device,
// standard output and error appended to the log), and when it exits, kills
// what is left of its group (unless abandonProcessGroup). It is started again
// as KeepAlive says (keptAlive), or else on demand: meanwhile the supervisor
// listens at each Mach service's socket itself, and a connection there
// starts the job. Never sooner than throttleInterval after the previous
// launch. On the stop signal sends SIGTERM to the group, SIGKILL after the
// job's exit timeout, and removes the state file. Writes one byte to `ready` (then closes it) once
// the first launch has been attempted. Returns the exit status for the
// supervisor process.
int superviseJob(const Job& job, int ready);

}  // namespace velmorandi::sim
