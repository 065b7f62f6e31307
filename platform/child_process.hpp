#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_descriptor.hpp"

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
};

// A child process, such as the proxy core, that runs on after its launch.
// Once the child has been reaped it is never signalled again, so a reused
// process id can never be hit.
class ChildProcess {
public:
    // Throws Error{cocoaErrorDomain, 4 or 256} when the child cannot be started.
    explicit ChildProcess(const ChildLaunch& launch);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child that is still running.
    ~ChildProcess();

    pid_t processIdentifier() const { return pid_; }

    bool running();

    void signal(int number);

    // Waits until the child has exited or `timeout` has passed; true when it
    // has exited.
    bool waitForExit(std::chrono::milliseconds timeout);

    // Waits as long as it takes.
    void waitUntilExit();

    // The exit status, or the number of the signal that ended the child;
    // nothing while it runs, or when someone else reaped it.
    std::optional<int> terminationStatus() const { return status_; }

private:
    void reaped(std::optional<int> waitStatus);

    pid_t pid_ = -1;
    FileDescriptor pidfd_;
    bool exited_ = false;
    std::optional<int> status_;
};

}  // namespace velmorandi
