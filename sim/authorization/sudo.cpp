// The sudo of the simulated Mac, for the login user: `sudo COMMAND [ARGS...]`
// runs the command as root behind the administrator prompt, through
// osascript's `do shell script ... with administrator privileges` (which
// scripts/shell puts on the terminal). The command's standard output and
// error are shown once it has ended, and its exit status is sudo's. Its
// standard input is the null device. A cancelled prompt: one line, exit 1.
// Run by root, sudo runs the command at once.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/process/child_process.hpp"
#include "sim/authorization/apple_script.hpp"
#include "sim/authorization/descriptor_bytes.hpp"
#include "sim/authorization/sudo_script.hpp"

namespace velmorandi::sim {
namespace {

constexpr const char* osascript = "/usr/bin/osascript";

int usage() {
    std::cerr << "usage: sudo COMMAND [ARGS...] (no options: the command runs as root behind the administrator prompt)"
              << std::endl;
    return 1;
}

int runAsRoot(const std::vector<std::string>& command) {
    ::setenv("PATH", rootPath, 1);
    std::vector<char*> argv;
    std::vector<std::string> words = command;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::cerr << "sudo: " << command[0] << ": command not found" << std::endl;
    return 1;
}

std::string callerName() {
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return std::to_string(::getuid());
}

int runBehindPrompt(const std::vector<std::string>& command) {
    std::error_code error;
    const std::string directory = std::filesystem::current_path(error).string();
    const std::string statement =
        "do shell script " + appleScriptLiteral(sudoScript(command, directory, callerName(), ::getuid())) +
        " with administrator privileges with prompt " + appleScriptLiteral(sudoPrompt(command));
    // Memory files, not pipes: nothing to read while osascript waits for the
    // person at the terminal.
    const FileDescriptor output(::memfd_create("output", MFD_CLOEXEC)), errors(::memfd_create("errors", MFD_CLOEXEC));
    if (!output || !errors) {
        std::cerr << "sudo: cannot set up osascript's streams" << std::endl;
        return 1;
    }
    int status = 1;
    try {
        ChildProcess child({.executable = osascript,
                            .arguments = {"-e", statement},
                            .standardOutput = output.get(),
                            .standardError = errors.get()});
        child.waitUntilExit();
        status = child.terminationStatus().value_or(1);
    } catch (const std::exception&) {
        std::cerr << "sudo: cannot run " << osascript << std::endl;
        return 1;
    }
    const std::string shown = contentsOf(output.get()), failure = contentsOf(errors.get());
    if (status != 0) {
        if (failure.find("User canceled. (-128)") != std::string::npos) {
            std::cerr << "sudo: cancelled at the administrator prompt" << std::endl;
        } else if (failure.find("(-60008)") != std::string::npos) {
            std::cerr << "sudo: the administrator prompt is not available (no authorization service runs)" << std::endl;
        } else {
            std::cerr << "sudo: the administrator prompt failed: " << failure << std::flush;
        }
        return 1;
    }
    const auto result = readSudoResult(shown);
    if (!result) {
        std::cerr << "sudo: the command's result cannot be read" << std::endl;
        return 1;
    }
    writeAll(STDOUT_FILENO, result->output);
    writeAll(STDERR_FILENO, result->errors);
    return result->status;
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char** argv) {
    using namespace velmorandi::sim;
    std::vector<std::string> command(argv + std::min(argc, 1), argv + argc);
    if (!command.empty() && command[0] == "--")
        command.erase(command.begin());
    else if (!command.empty() && command[0].starts_with('-'))
        return usage();
    if (command.empty()) return usage();
    if (::geteuid() == 0) return runAsRoot(command);
    return runBehindPrompt(command);
}
