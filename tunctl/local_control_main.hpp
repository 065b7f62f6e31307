#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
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

class LocalControlMain {
public:
    // Reads one request from `input` to its end and answers it on `output`:
    // "register", "service-status" and "unregister" here, everything else by
    // the service. Returns the exit status: 65 for input that is too large
    // or not a JSON object, otherwise 0.
    static int main(std::istream& input, std::ostream& output, const LocalControl& control);
};

}  // namespace velmorandi
