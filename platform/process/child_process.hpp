#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/process/process_tree.hpp"

namespace velmorandi {

// How a child is started: by absolute path, with an argument vector and no
// shell. Signal dispositions and the signal mask are reset in the child.
struct ChildLaunch {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    // Empty: ours.
    std::filesystem::path currentDirectory = {};
    // The whole environment; nothing: ours, inherited.
    std::optional<std::map<std::string, std::string>> environment = std::nullopt;
    // Descriptors the child gets as its standard streams; -1: ours, inherited.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    // Written into the child's standard input through a pipe (standardInput
    // is then not used), off the caller's thread. The writing ends when all
    // is written, when the child closes its input, or when the child exits,
    // so a child that never reads holds nothing up but itself.
    std::optional<std::string> input = std::nullopt;
    // The child leads a process group of its own, and everything it starts
    // counts as part of it (see ChildProcess).
    bool ownProcessGroup = false;
};

// A child process, such as the proxy core, that runs on after its launch.
// Once the child has been reaped it is never signalled again, so a reused
// process id can never be hit.
//
// Every child of this process must be started through here: a child that is
// not is taken for an orphan (below).
//
// With ownProcessGroup the child stands for everything it starts, as long as
// this process is their subreaper (becomeChildSubreaper): its process group,
// every process below it, and the orphans that have come to this process
// from outside this process's own group, born since the child (the one other
// kind of child this process has, the runner's, stays in its group and
// leaves no orphans). It runs while any of them does; a signal goes to all of
// them; the child itself is reaped only once all of them are gone, so that
// its pid, which is the group's, cannot be reused while the group is
// signalled.
class ChildProcess {
public:
    // Throws Error{cocoaErrorDomain, 4 or 256} when the child cannot be started.
    explicit ChildProcess(const ChildLaunch& launch);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child that is still running.
    ~ChildProcess();

    pid_t processIdentifier() const { return pid_; }

    // Once the child itself has exited while its descendants run, reads the
    // process table only when the descendants seen at the last reading have
    // all exited, not on every call.
    bool running();

    void signal(int number);

    // Waits until the child has exited or `timeout` has passed; true when it
    // has exited.
    bool waitForExit(std::chrono::milliseconds timeout);

    // Waits as long as it takes.
    void waitUntilExit();

    // Sends SIGKILL, again to whatever appears meanwhile, until the child has
    // exited.
    void kill();

    // The exit status, or the number of the signal that ended the child;
    // nothing while it runs, or when someone else reaped it.
    std::optional<int> terminationStatus() const { return status_; }
    // Whether that number is a signal's.
    bool endedBySignal() const { return signalled_; }

    // The processes, other than the child itself, that count as part of it
    // (ownProcessGroup only; otherwise none) and have not exited.
    std::vector<ProcessInfo> descendants();

    // Reaps the zombies of orphans that have come to this process; never a
    // child started through here. Holds the lock that spawning needs only
    // for the reaping, not while it reads the process table, so that it can
    // run on every child's exit (onChildExit).
    static void collectOrphans();

private:
    bool leaderExited();
    bool anyHeldRunning();
    // Reads the process table; true when the child has descendants.
    bool holdDescendants();
    bool tryReap();
    void reaped(std::optional<int> waitStatus);

    pid_t pid_ = -1;
    FileDescriptor pidfd_;
    bool ownGroup_ = false;
    std::uint64_t startTime_ = 0;
    // The child was reaped by someone else: its pid no longer holds the group.
    bool reapedElsewhere_ = false;
    bool exited_ = false;
    std::optional<int> status_;
    bool signalled_ = false;
    // Some of the descendants seen at the last reading (running only).
    std::vector<ProcessHandle> held_;
    std::atomic<bool> stopFeeding_ = false;
    std::thread feeder_;
};

}  // namespace velmorandi
