#pragma once

// Helpers for the tests of the simulated Mac: running its commands and its
// core, and a private network namespace per test, so no test ever touches the
// host's routing table.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmorandi::sim::testing {

// Moves the process into a network namespace of its own (as root, or as
// root of a new user namespace). Called once by main before any thread
// starts; false when the system allows neither.
bool enterPrivateNetwork();

struct Output {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
};

// Runs `command` (an absolute path first) to its end with `environment`
// ("NAME=value") added to ours.
Output run(const std::vector<std::string>& command, const std::vector<std::string>& environment = {});

// The stand-in commands, started as `sim-commands NAME ARGS...`.
Output simCommand(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

// A process that runs while the test looks at the world: its standard input
// gets `input` and is closed, its output streams go to one file; `environment`
// is added to ours.
class Background {
public:
    Background(const std::vector<std::string>& command, const std::string& input,
               const std::vector<std::string>& environment = {});
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    ~Background();

    void signal(int number) const;
    // Waits for the end; the exit status, or 128 + the signal.
    int wait();
    bool running();
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::filesystem::path log_;
    int status_ = -1;
};

// Polls `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// A fresh network namespace for each test, laid out like the simulated
// Mac's: lo up, and en0 (one end of a veth pair) carrying the default
// routes 192.168.1.1 and fd00::1.
class PrivateNetwork : public ::testing::Test {
protected:
    void SetUp() override;

    // iproute2's ip with `arguments`.
    static Output ip(const std::vector<std::string>& arguments);
};

}  // namespace velmorandi::sim::testing
