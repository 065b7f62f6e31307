// The launchctl of the simulated Mac: `bootstrap system PLIST` and
// `bootout system PLIST`, for root. There is no launchd process: bootstrap
// forks a detached supervisor for the job (see supervisor.hpp), which holds
// the job's lock file for as long as the job is loaded, and bootout asks that
// supervisor to stop and waits until the lock is free.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/launchd/job.hpp"
#include "sim/launchd/loading.hpp"

namespace velmorandi::sim {
namespace {

constexpr int inputOutputError = 5;

int failed(std::string_view verb, int code, std::string_view reason) {
    std::cerr << (verb == "bootstrap" ? "Bootstrap" : "Boot-out") << " failed: " << code << ": " << reason << std::endl;
    return code;
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char** argv) {
    using namespace velmorandi::sim;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.size() != 3 || arguments[1] != "system" ||
        (arguments[0] != "bootstrap" && arguments[0] != "bootout")) {
        std::cerr << "Usage: launchctl bootstrap|bootout system <plist>" << std::endl;
        return 64;
    }
    const std::string& verb = arguments[0];
    if (::geteuid() != 0) return failed(verb, 1, "Operation not permitted");
    const auto job = readJob(arguments[2]);
    if (!job) return failed(verb, inputOutputError, "Input/output error");
    try {
        if (verb == "bootstrap" ? bootstrapJob(*job) : bootoutJob(*job)) return 0;
        return failed(verb, inputOutputError, "Input/output error");
    } catch (const std::exception&) {
        return failed(verb, inputOutputError, "Input/output error");
    }
}
