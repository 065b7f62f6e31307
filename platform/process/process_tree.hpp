#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "platform/files/file_descriptor.hpp"

namespace velmorandi {

// One process as the kernel's process table shows it.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    // When it started; tells it from a later process given the same pid.
    std::uint64_t startTime = 0;
    // A zombie: it has exited and only its exit status is left.
    bool exited = false;
};

// The processes of the system, at most maxProcessesScanned of them (the rest
// are not seen), in no particular order.
std::vector<ProcessInfo> processTable();

// Where a scan of the processes gets them from: processTable, or a test's
// own list.
using ProcessLister = std::function<std::vector<ProcessInfo>()>;

// How many times the calling thread has read the process table: tells a test
// whether an operation walked it.
std::uint64_t processTableReadsOnThisThread();

std::optional<ProcessInfo> processInfo(pid_t pid);

// The processes of `table` below any of `roots` (the roots themselves not
// included, unless one lies below another).
std::vector<ProcessInfo> descendantsIn(const std::vector<ProcessInfo>& table, const std::vector<pid_t>& roots);

// Holds one process for signalling: a signal reaches the very process that
// was looked at, or nothing once it has gone, however soon its pid is reused.
class ProcessHandle {
public:
    // Nothing when the process has exited or its pid names another process.
    static std::optional<ProcessHandle> open(const ProcessInfo& process);

    // False once the process has exited.
    bool signal(int number) const;
    bool exited() const;

private:
    explicit ProcessHandle(FileDescriptor fd) : fd_(std::move(fd)) {}
    FileDescriptor fd_;
};

// Orphans among this process's descendants are given to it rather than to
// init, so nothing a child starts leaves its reach; their zombies are then
// its to collect (ChildProcess::collectOrphans).
void becomeChildSubreaper();

// Keeps SIGTERM from ending the process: from the calling thread, and from
// every thread it starts later. Call before any other thread exists.
void holdTerminationSignal();

// Once SIGTERM arrives, runs `handler` on a thread of its own, then ends the
// process with status 0. Needs holdTerminationSignal first.
void onTerminationSignal(std::function<void()> handler);

// Runs `handler` on a thread of its own soon after each time a child of this
// process ends, such as an orphan that came to it (becomeChildSubreaper).
// Exits that come while it runs are told once more after it, never lost.
// Keeps SIGCHLD, by which they are told, blocked in the calling thread and
// every thread it starts later: call once, before any other thread exists.
// Waits for children (waitpid, pidfds) work as before, and children started
// through ChildProcess begin with no signal blocked.
void onChildExit(std::function<void()> handler);

// Stops the processes that run `executable` and everything in their process
// groups and below them, such as the cores of a run of the daemon that was
// killed: SIGTERM, SIGKILL to what is left after `grace`, then waits as long
// again for them to go. Returns how many processes it signalled. Each look
// takes the processes from `processes`.
std::size_t stopProcessesRunning(const std::filesystem::path& executable, std::chrono::milliseconds grace,
                                 const ProcessLister& processes = processTable);

}  // namespace velmorandi
