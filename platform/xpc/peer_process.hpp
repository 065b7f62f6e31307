#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/files/file_descriptor.hpp"

namespace velmorandi {

// The process at the other end of a connected Unix socket, as the kernel
// reports it (SO_PEERCRED: the process id and effective user id at connect
// or listen time), pinned so that a reused process id can never make it name
// another process: a pidfd for the peer (SO_PEERPIDFD, or pidfd_open on
// kernels without it) and a /proc directory opened while that pidfd's
// process was known to hold the id. Everything read through it is about that
// one process or fails.
class PeerProcess {
public:
    // Nothing when the peer cannot be pinned: it has gone, or lives in a
    // process id namespace where it has no id of ours.
    static std::optional<PeerProcess> ofSocket(int socket);

    pid_t processIdentifier() const { return pid_; }
    uid_t effectiveUserIdentifier() const { return uid_; }

    // Opens the executable the process runs (/proc/PID/exe; root only for
    // other users' processes). An empty descriptor when the process has gone
    // or its executable cannot be opened.
    FileDescriptor openExecutable() const;

    // The first element of the process's argument vector (/proc/PID/cmdline).
    // Nothing when the process has gone or the vector is empty.
    std::optional<std::string> firstArgument() const;

private:
    PeerProcess(pid_t pid, uid_t uid, FileDescriptor pidfd, FileDescriptor directory, unsigned long long startTime)
        : pid_(pid), uid_(uid), pidfd_(std::move(pidfd)), directory_(std::move(directory)), startTime_(startTime) {}

    // Whether the process still runs as the one that was pinned.
    bool unchanged() const;

    pid_t pid_;
    uid_t uid_;
    FileDescriptor pidfd_;
    FileDescriptor directory_;
    unsigned long long startTime_;
};

// The start time (in clock ticks after boot) from the text of /proc/PID/stat.
std::optional<unsigned long long> processStartTime(std::string_view statText);

// The path of the executable that process `pid` runs, as the system names
// it (/proc/PID/exe), for a record; nothing when it has gone or cannot be
// read. Not pinned: use PeerProcess to judge a process.
std::optional<std::string> executablePathOf(pid_t pid);

}  // namespace velmorandi
