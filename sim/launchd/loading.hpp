#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/launchd/job.hpp"

namespace velmorandi::sim {

// Loads the job: takes its lock and forks a detached supervisor for it
// (supervisor.hpp), returning once the first launch has been attempted.
// False when it is loaded already or the supervisor could not be started.
bool bootstrapJob(const Job& job);

// Stops a loaded job: asks its supervisor to stop, and returns, as launchd
// may, before the job has exited; the job stays loaded (a bootstrap fails)
// until it has. False when it is not loaded.
bool bootoutJob(const Job& job);

// Whether the job of that label is loaded: its supervisor holds the lock.
bool jobLoaded(const std::string& label);

// The labels of every loaded job, sorted.
std::vector<std::string> loadedLabels();

// What the supervisor of a loaded job last wrote of it.
struct JobState {
    pid_t supervisor = -1;
    std::optional<pid_t> pid;  // nothing between two launches
    long launches = 0;
};
std::optional<JobState> readJobState(const std::string& label);

}  // namespace velmorandi::sim
