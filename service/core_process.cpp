/*
 * Passes the runtime's core operations on to a ChildProcess that it holds by value and builds in
 * the constructor, so launchCoreProcess either returns a launched core, owned by the caller alone,
 * or lets the exception through and leaves no object behind.
 */
#include "service/core_process.hpp"

namespace velmorandi {
namespace {

class LaunchedCore final : public CoreProcess {
public:
    explicit LaunchedCore(const ChildLaunch& launch) : child_(launch) {}

    pid_t processIdentifier() const override { return child_.processIdentifier(); }
    bool running() override { return child_.running(); }
    void signal(int number) override { child_.signal(number); }
    bool waitForExit(std::chrono::milliseconds timeout) override { return child_.waitForExit(timeout); }
    void kill() override { child_.kill(); }
    std::optional<int> terminationStatus() const override { return child_.terminationStatus(); }
    bool endedBySignal() const override { return child_.endedBySignal(); }

private:
    ChildProcess child_;
};

}  // namespace

std::unique_ptr<CoreProcess> launchCoreProcess(const ChildLaunch& launch) {
    return std::make_unique<LaunchedCore>(launch);
}

}  // namespace velmorandi
