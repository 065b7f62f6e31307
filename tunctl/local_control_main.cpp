#include "tunctl/local_control_main.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/envelope.hpp"
#include "platform/error.hpp"
#include "platform/formats/json.hpp"
#include "tunctl/elevated.hpp"
#include "tunctl/install_service.hpp"
#include "tunctl/rpc.hpp"
#include "tunctl/shell_quote.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view notInstalledReply = R"({"ok":true,"status":0})";
constexpr std::string_view unregisteredReply = R"({"ok":true})";

// Reads to the end of input but keeps no more than one byte beyond the limit,
// which is all it takes to tell that the input is too large.
std::string readInput(const ToolIO& io) {
    std::string bytes;
    char buffer[65536];
    while (const std::size_t count = io.read(buffer, sizeof buffer)) {
        // Never below zero, as no more than `room` bytes are added each time. With a limit of
        // 1,100,000, sixteen full reads keep 1,048,576 bytes and leave room for 51,425; after that
        // `room` is 0 and further input is read and dropped.
        const std::size_t room = maxRequestBytes + 1 - bytes.size();
        bytes.append(buffer, std::min(count, room));
    }
    return bytes;
}

void writeRaw(const ToolIO& output, std::string_view reply) {
    output.write(reply);
}

void writeLine(const ToolIO& output, std::string_view reply) {
    writeRaw(output, std::string(reply) + "\n");
}

std::string probeRequest() {
    return encode(Json{{"action", "ping"}});
}

// Whether a probe reply says the service is answering: an object whose "ok"
// is true.
bool answering(std::string_view reply) {
    try {
        const Json value = readJSON(reply);
        // Anything but an object yields end() here, so an array or a number fails the next test
        // without a lookup.
        const auto ok = value.is_object() ? value.find("ok") : value.end();
        // The type is asked first, so 1 or "true" counts as not answering.
        return ok != value.end() && ok->is_boolean() && ok->get<bool>();
    } catch (const Error&) {
        return false;
    }
}

void registerService(const ToolIO& output, const LocalControl& control) {
    try {
        control.installService();
    } catch (const Error& error) {
        writeLine(output, failureReply(error));
        return;
    }
    // The first probe goes out at once. Up to eight more follow, each after a pause of 250 ms, so
    // the pauses add up to 2 seconds at most.
    std::string reply = control.rpc(probeRequest());
    for (int probes = 1; probes < registerProbes && !answering(reply); ++probes) {
        control.pause(probePause);
        reply = control.rpc(probeRequest());
    }
    // This is the last reply whether it passed or not, so a service that stays silent is reported
    // in the words of its final probe.
    writeRaw(output, reply);
}

// Whether the launch daemon property list is there; a symbolic link counts
// when what it points to exists.
bool registered(const std::filesystem::path& propertyList) {
    std::error_code unknown;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // registered.
    return std::filesystem::exists(propertyList, unknown);
}

void serviceStatus(const ToolIO& output, const LocalControl& control) {
    const std::string reply = control.rpc(probeRequest());
    // The property list matters only when the ping fails, so a service that answers is reported as
    // 1 even if its file is gone.
    if (answering(reply))
        writeLine(output, encode(Json{{"ok", true}, {"status", 1}}));
    else if (registered(control.launchDaemonPropertyList))
        writeRaw(output, reply);
    else
        writeLine(output, notInstalledReply);
}

void unregisterService(const ToolIO& output, const LocalControl& control) {
    const std::string path = shellQuote(control.launchDaemonPropertyList.string());
    try {
        // Joined by ";" and not "&&", so the file is removed even when bootout fails because
        // nothing is loaded. The script's own status is that of rm, which -f keeps at 0 for a
        // missing file.
        control.elevated("/bin/launchctl bootout system " + path + "; /bin/rm -f " + path);
    } catch (const Error& error) {
        writeLine(output, failureReply(error));
        return;
    }
    writeLine(output, unregisteredReply);
}

}  // namespace

LocalControl LocalControl::system(const std::filesystem::path& toolPath) {
    // The lambdas copy `toolPath`, because they are called after the reference passed in may have
    // ended.
    return {
        .rpc = [](std::string_view request) { return velmorandi::rpc(request, xpcServiceConnector()); },
        .installService = [toolPath] { velmorandi::installService(Installer::system(toolPath)); },
        .elevated = [toolPath](const std::string& script) { velmorandi::elevated(script, toolPath); },
        .pause = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
        .launchDaemonPropertyList = launchDaemonPropertyListPath(),
    };
}

ToolIO ToolIO::inMemory(std::string_view input, std::string& output) {
    return {
        .read =
            [input = std::string(input), at = std::size_t{0}](char* buffer, std::size_t size) mutable {
                // Gives 0 once `at` has reached the end, which is the signal that stops the
                // reader.
                const std::size_t count = input.copy(buffer, size, at);
                at += count;
                return count;
            },
        .write = [&output](std::string_view bytes) { output += bytes; },
    };
}

int LocalControlMain::main(const ToolIO& io, const LocalControl& control) {
    const std::string request = readInput(io);
    // Tested before parsing, so input that is too large gets 65 and no output even when it is not
    // JSON.
    if (request.size() > maxRequestBytes) return refusedInputStatus;
    Json object;
    try {
        object = readJSON(request);
    } catch (const Error& error) {
        writeLine(io, failureReply(error));
        return 0;
    }
    if (!object.is_object()) return refusedInputStatus;

    const auto action = object.find("action");
    // A missing action or one that is not a string becomes the empty name, which matches none of
    // the three and sends the request to the service.
    const std::string name = action != object.end() && action->is_string() ? action->get<std::string>() : "";
    if (name == "register")
        registerService(io, control);
    else if (name == "service-status")
        serviceStatus(io, control);
    else if (name == "unregister")
        unregisterService(io, control);
    else
        writeRaw(io, control.rpc(request));
    return 0;
}

}  // namespace velmorandi
