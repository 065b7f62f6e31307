/*
 * Finds the files of the simulated Mac, logs what the commands ran and carries out the crash
 * hooks. Paths are worked out from the environment at each call and nothing is cached. A CrashHook
 * counts its call and settles what will happen when it is constructed; crashBefore is to be asked
 * before the command acts, and afterActing called once it has printed. Separate processes share
 * the state directory, so the logs are opened for appending and the counters are locked.
 */
#include "sim/commands/world.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "platform/files/file_descriptor.hpp"

namespace velmorandi::sim {
namespace fs = std::filesystem;
namespace {

// An unset variable and an empty one look the same to the callers.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A path from the variable is taken as it is, without SIM_ROOT in front; the prefix applies to the
// default only.
fs::path overridable(const char* variable, std::string_view macPath) {
    const std::string value = environment(variable);
    return value.empty() ? worldPath(macPath) : fs::path(value);
}

std::vector<std::string> hookSpecifications() {
    std::vector<std::string> hooks;
    std::stringstream fromEnvironment(environment("SIM_CRASH"));
    for (std::string hook; std::getline(fromEnvironment, hook, ',');) hooks.push_back(hook);
    // If the file is missing, the stream fails at once and the loop adds nothing.
    std::ifstream fromFile(stateDirectory() / "crash");
    for (std::string hook; std::getline(fromFile, hook);) hooks.push_back(hook);
    return hooks;
}

// Counts one more call of `key`; the new count.
long countCall(const std::string& key) {
    // A slash would name a subdirectory that nobody creates, so "route/add" is counted in the file
    // "route.add".
    std::string file = key;
    for (char& c : file)
        if (c == '/') c = '.';
    const fs::path directory = stateDirectory() / "crash-counts";
    std::error_code ignored;
    fs::create_directories(directory, ignored);
    const FileDescriptor fd(::open((directory / file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // The lock spans the read and the write; otherwise two processes could both read 4 and both
    // store 5. Failure gives 0, which matches no hook counted from 1.
    if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return 0;
    // The last byte stays zero to end the string for atol. A new file reads as empty, so its first
    // call is 1.
    char text[32] = {};
    const ssize_t count = ::pread(fd.get(), text, sizeof text - 1, 0);
    const long calls = (count > 0 ? std::atol(text) : 0) + 1;
    const std::string updated = std::to_string(calls) + "\n";
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), updated.data(), updated.size(), 0) < 0) return 0;
    return calls;
}

void killParent() {
    // Whatever was printed has to leave the buffers before the parent dies.
    std::cout.flush();
    std::cerr.flush();
    ::kill(::getppid(), SIGKILL);
}

}  // namespace

fs::path worldPath(std::string_view macPath) {
    // The strings are joined as text because the path operator / would drop the root when the
    // right side is absolute: "/tmp/mac" and "/var/run/sim" must give "/tmp/mac/var/run/sim".
    return fs::path(environment("SIM_ROOT") + std::string(macPath));
}

fs::path preferencesFile() {
    return overridable("SIM_PREFERENCES", "/Library/Preferences/SystemConfiguration/preferences.plist");
}

fs::path dynamicStoreFile() {
    return overridable("SIM_DYNAMIC_STORE", "/var/run/configd/dynamic-store.plist");
}

fs::path stateDirectory() {
    return overridable("SIM_STATE_DIR", "/var/run/sim");
}

void recordRun(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& word : words) line += (line.empty() ? "" : " ") + word;
    line += '\n';
    std::error_code ignored;
    fs::create_directories(stateDirectory(), ignored);
    const FileDescriptor fd(
        ::open((stateDirectory() / "commands.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd && ::write(fd.get(), line.data(), line.size()) < 0) std::cerr << "cannot record " << line;
}

void traceRun(std::string_view command, const std::vector<std::string>& arguments,
              std::chrono::system_clock::time_point began, int status) {
    // Opened without O_CREAT: no file, no trace.
    const FileDescriptor fd(::open((stateDirectory() / "runs.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return;
    const auto microseconds = [](std::chrono::system_clock::time_point when) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count());
    };
    // The end time is taken here, so the call belongs after the command's work.
    std::string line = microseconds(began) + " " + microseconds(std::chrono::system_clock::now()) + " " +
                       std::to_string(::getppid()) + " " + std::to_string(status) + " " + std::string(command);
    for (const auto& argument : arguments) line += " " + argument;
    line += '\n';
    // One write: lines of commands that run at once never interleave.
    if (::write(fd.get(), line.data(), line.size()) < 0) std::cerr << "cannot trace " << line;
}

CrashHook::CrashHook(std::string_view command, std::string_view verb) {
    const std::string plain(command), qualified = plain + "/" + std::string(verb);
    // Every key counts a call once, however many hooks name it.
    std::map<std::string, long> calls;
    // "route/add:2:after" splits into the key "route/add", the call 2 and the moment "after". A
    // hook with fewer than two colons is skipped.
    for (const auto& hook : hookSpecifications()) {
        const auto first = hook.find(':');
        const auto second = first == std::string::npos ? first : hook.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string key = hook.substr(0, first);
        if (key != plain && key != qualified) continue;
        // Only keys that some hook names are counted, so calls made before a hook was set do not
        // use up its number.
        if (!calls.contains(key)) calls[key] = countCall(key);
        if (std::atol(hook.substr(first + 1, second - first - 1).c_str()) != calls[key]) continue;
        const std::string when = hook.substr(second + 1);
        // Several hooks may hit the same call, and their effects add up.
        before_ = before_ || when == "before";
        after_ = after_ || when == "after";
        dies_ = dies_ || when == "dies";
    }
}

bool CrashHook::crashBefore() const {
    if (before_) killParent();
    return before_;
}

void CrashHook::afterActing() const {
    if (after_) killParent();
    // SIGKILL runs no exit handlers, so the streams are flushed by hand first.
    if (dies_) {
        std::cout.flush();
        std::cerr.flush();
        ::raise(SIGKILL);
    }
}

}  // namespace velmorandi::sim
