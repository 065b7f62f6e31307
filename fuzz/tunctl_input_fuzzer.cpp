// The control tool's handling of its standard input: LocalControlMain::main
// with fakes for the connection to the service, the installer, the
// administrator prompt and the pause between probes. The first of the
// input's fuzz::pieces is the standard input; the second, when there is
// one, what the service answers to every request (otherwise a ping's reply).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/envelope.hpp"
#include "common/identities.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "tunctl/local_control_main.hpp"

namespace velmorandi {

// The tool's build defines the pin of the daemon it ships; the installer is a
// fake here and checks nothing.
const std::string_view helperPin = std::string_view();

namespace {

constexpr std::string_view pingRequest = R"({"action":"ping"})";
constexpr std::string_view pingReply = R"({"ok":true,"running":false,"diagnostics":true})";

struct Fakes {
    std::string reply;
    std::vector<std::string> requests;
    std::vector<std::string> scripts;
    int installs = 0;
    int pauses = 0;
};

LocalControl control(Fakes& fakes, bool installFails) {
    return {
        .rpc =
            [&fakes](std::string_view request) {
                fakes.requests.emplace_back(request);
                return fakes.reply;
            },
        .installService =
            [&fakes, installFails] {
                ++fakes.installs;
                if (installFails) throw Error("管理员授权已取消或服务安装失败", 1);
            },
        .elevated = [&fakes](const std::string& script) { fakes.scripts.push_back(script); },
        .pause = [&fakes](std::chrono::milliseconds) { ++fakes.pauses; },
        .launchDaemonPropertyList = fuzz::scratch() / "LaunchDaemons" / "com.velmorandi.app.tun.plist",
    };
}

void run(std::string_view input, std::string_view reply, bool installFails) {
    Fakes fakes{.reply = std::string(reply)};
    std::string out;
    const int status = LocalControlMain::main(ToolIO::inMemory(input, out), control(fakes, installFails));

    fuzz::check(status == 0 || status == refusedInputStatus, "the tool exits with 0 or 65");
    if (status == refusedInputStatus) fuzz::check(out.empty(), "refused input gets no reply");
    for (const auto& request : fakes.requests)
        fuzz::check(request == input || request == pingRequest, "requests reach the service unchanged");
    fuzz::check(fakes.requests.size() <= registerProbes, "the service is probed at most nine times");
    fuzz::check(fakes.pauses < registerProbes, "the tool pauses only between probes");
    fuzz::check(fakes.installs <= 1 && fakes.scripts.size() <= 1, "one request changes the system at most once");

    // The root script never depends on the request.
    static std::optional<std::string> unregisterScript;
    for (const auto& script : fakes.scripts) {
        if (!unregisterScript) unregisterScript = script;
        fuzz::check(script == *unregisterScript, "the one root script is always the same");
    }
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const auto pieces = fuzz::pieces(data, size);
    const std::string input = pieces.empty() ? "" : pieces[0];
    const std::string reply = pieces.size() > 1 ? pieces[1] : std::string(pingReply);
    run(input, reply, false);
    run(input, reply, true);
    return 0;
}
