// The launchd of the simulated Mac as a command for root:
//
//   sim-launchd boot                 loads each launch daemon of
//                                    /Library/LaunchDaemons that is not
//                                    loaded yet, as launchd does when a Mac
//                                    starts; the Mac's init runs it before
//                                    anything else
//   sim-launchd list                 the loaded jobs: label, process id ("-"
//                                    between two launches) and launches
//   sim-launchd kill LABEL [SIGNAL]  sends SIGNAL (a name such as KILL or
//                                    SIGTERM, or a number; SIGKILL when
//                                    left out) to the job's running process
//                                    alone, as a crash would end it; its
//                                    supervisor then starts it again
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "sim/launchd/job.hpp"
#include "sim/launchd/loading.hpp"

namespace velmorandi::sim {
namespace {

namespace fs = std::filesystem;

constexpr int usageStatus = 64;
constexpr int noSuchJobStatus = 3;

int usage() {
    std::cerr << "usage: sim-launchd boot | list | kill LABEL [SIGNAL]" << std::endl;
    return usageStatus;
}

fs::path launchDaemonsDirectory() {
    const char* root = std::getenv("SIM_ROOT");
    return std::string(root ? root : "") + "/Library/LaunchDaemons";
}

// launchd loads only a property list that root owns and nobody else may
// change; anything else in the directory is passed over.
bool trustedPropertyList(const fs::path& path) {
    struct stat status {};
    return path.extension() == ".plist" && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int boot() {
    std::vector<fs::path> plists;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(launchDaemonsDirectory(), error)) plists.push_back(entry.path());
    std::sort(plists.begin(), plists.end());
    for (const auto& plist : plists) {
        if (!trustedPropertyList(plist)) {
            std::cout << "sim-launchd: passed over " << plist.string() << " (not a root-owned property list)"
                      << std::endl;
            continue;
        }
        const auto job = readJob(plist);
        if (!job) {
            std::cout << "sim-launchd: cannot read " << plist.string() << std::endl;
        } else if (jobLoaded(job->label)) {
            std::cout << "sim-launchd: " << job->label << " is loaded already" << std::endl;
        } else if (bootstrapJob(*job)) {
            std::cout << "sim-launchd: loaded " << job->label << " from " << plist.string() << std::endl;
        } else {
            std::cout << "sim-launchd: cannot load " << job->label << " from " << plist.string() << std::endl;
        }
    }
    return 0;
}

std::string loadedList() {
    const auto labels = loadedLabels();
    if (labels.empty()) return "no job is loaded";
    std::string text = "loaded:";
    for (const auto& label : labels) text += " " + label;
    return text;
}

int list() {
    for (const auto& label : loadedLabels()) {
        const auto state = readJobState(label);
        std::cout << label << "\t" << (state && state->pid ? std::to_string(*state->pid) : "-") << "\t"
                  << (state ? state->launches : 0) << std::endl;
    }
    return 0;
}

// SIGKILL, KILL, kill or 9: the number, or 0 when it is none of ours.
int signalNumber(std::string text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return text.size() <= 2 && std::stoi(text) >= 1 && std::stoi(text) < 32 ? std::stoi(text) : 0;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (text.starts_with("SIG")) text.erase(0, 3);
    for (int number = 1; number < 32; ++number)
        if (const char* name = ::sigabbrev_np(number); name && text == name) return number;
    return 0;
}

// Fields of /proc/PID/stat after the command name, the state first.
std::vector<std::string> statFields(pid_t pid) {
    std::string text;
    try {
        text = readFile("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return {};
    }
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return {};
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

int kill(const std::string& label, int number) {
    if (!jobLoaded(label)) {
        std::cerr << "sim-launchd: no job labelled " << label << " is loaded (" << loadedList() << ")" << std::endl;
        return noSuchJobStatus;
    }
    const auto state = readJobState(label);
    if (!state || !state->pid) {
        std::cerr << "sim-launchd: " << label << " has no process running now; launchd is about to start it again"
                  << std::endl;
        return 1;
    }
    // The job is its supervisor's child and leads a session of its own; a
    // process id that is neither is not the job's any more.
    const auto fields = statFields(*state->pid);
    const std::string pid = std::to_string(*state->pid);
    if (fields.size() < 4 || fields[0] == "Z" || fields[1] != std::to_string(state->supervisor) || fields[3] != pid) {
        std::cerr << "sim-launchd: " << label << " has no process running now; launchd is about to start it again"
                  << std::endl;
        return 1;
    }
    if (::kill(*state->pid, number) != 0) {
        std::cerr << "sim-launchd: cannot signal process " << pid << " of " << label << ": " << ::strerror(errno)
                  << std::endl;
        return 1;
    }
    std::cout << "sim-launchd: sent SIG" << ::sigabbrev_np(number) << " to process " << pid << " of " << label
              << "; launchd will start it again once it has exited" << std::endl;
    return 0;
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char** argv) {
    using namespace velmorandi::sim;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    if (arguments.empty()) return usage();
    const std::string& verb = arguments[0];
    if (verb != "boot" && verb != "list" && verb != "kill") return usage();
    if (::geteuid() != 0) {
        std::string line;
        for (const auto& argument : arguments) line += " " + argument;
        std::cerr << "sim-launchd: only root may do that (try: sudo sim-launchd" << line << ")" << std::endl;
        return 1;
    }
    try {
        if (verb == "boot" && arguments.size() == 1) return boot();
        if (verb == "list" && arguments.size() == 1) return list();
        if (verb == "kill" && arguments.size() == 1) {
            std::cerr << "usage: sim-launchd kill LABEL [SIGNAL] (" << loadedList() << ")" << std::endl;
            return usageStatus;
        }
        if (verb == "kill" && arguments.size() <= 3) {
            const int number = arguments.size() == 3 ? signalNumber(arguments[2]) : SIGKILL;
            if (number == 0) {
                std::cerr << "sim-launchd: unknown signal " << arguments[2]
                          << " (a name such as KILL, TERM or SEGV, or "
                          << "a number from 1 to 31)" << std::endl;
                return usageStatus;
            }
            return kill(arguments[1], number);
        }
    } catch (const std::exception& error) {
        std::cerr << "sim-launchd: " << error.what() << std::endl;
        return 1;
    }
    return usage();
}
