#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/process/child_process.hpp"

namespace velmorandi {

// The proxy core once launched, as the runtime drives it: the operations of
// ChildProcess that it uses, with their meaning there. The daemon's is a
// ChildProcess (launchCoreProcess); unit tests pass fakes.
class CoreProcess {
public:
    virtual ~CoreProcess() = default;

    virtual pid_t processIdentifier() const = 0;
    // Whether the core, or anything it started, still runs.
    virtual bool running() = 0;
    // To the core and everything it started.
    virtual void signal(int number) = 0;
    // True when the core has exited within `timeout`.
    virtual bool waitForExit(std::chrono::milliseconds timeout) = 0;
    // SIGKILL until the core and everything it started have exited.
    virtual void kill() = 0;
    // The exit status, or the number of the signal that ended the core;
    // nothing while it runs.
    virtual std::optional<int> terminationStatus() const = 0;
    virtual bool endedBySignal() const = 0;
};

// Starts the core as a ChildProcess; throws what ChildProcess throws.
std::unique_ptr<CoreProcess> launchCoreProcess(const ChildLaunch& launch);

}  // namespace velmorandi
