#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmorandi {

// What the control tool reaches beyond its own process.
struct LocalControl {
    std::function<std::string(std::string_view request)> rpc;
    std::function<void()> installService;
    std::function<void(const std::string& script)> elevated;
    std::function<void(std::chrono::milliseconds)> pause;
    std::filesystem::path launchDaemonPropertyList;

    // The real ones, for a tool started as `toolPath`.
    static LocalControl system(const std::filesystem::path& toolPath);
};

inline constexpr int refusedInputStatus = 65;
inline constexpr int registerProbes = 9;
inline constexpr std::chrono::milliseconds probePause{250};

// Where the tool's request comes from and its reply goes: `read` fills up to
// `size` bytes and gives how many, 0 at the end of the input; `write` takes
// the whole of its bytes. Plain functions rather than streams, so that the
// tool's start-up builds no stream or locale machinery.
struct ToolIO {
    std::function<std::size_t(char* buffer, std::size_t size)> read;
    std::function<void(std::string_view bytes)> write;

    // Reads `input` and appends what is written to `output`, which must
    // outlive the result: for the tests.
    static ToolIO inMemory(std::string_view input, std::string& output);
    // Reads the descriptor `input` to its end and writes to `output`,
    // waiting whenever either is non-blocking and not ready.
    static ToolIO onDescriptors(int input, int output);
};

class LocalControlMain {
public:
    // Reads one request from `io` to its end and answers it there:
    // "register", "service-status" and "unregister" here, everything else by
    // the service. Returns the exit status: 65 for input that is too large
    // or not a JSON object, otherwise 0.
    static int main(const ToolIO& io, const LocalControl& control);
};

}  // namespace velmorandi
