/*
 * Turns a launch daemon's property list into a Job and answers what its launcher needs to know:
 * whether to start it again, with which environment, and where the state and the sockets are kept.
 * readJob rejects the whole file when the label or the program arguments are unusable, but an
 * optional key of the wrong type just leaves the default. keptAlive then judges an exit by the
 * conditions readJob stored, and jobEnvironment adds the job's variables to those of the running
 * process that are let through.
 */
#include "sim/launchd/job.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string_view>

#include "platform/files/files.hpp"
#include "platform/formats/property_list.hpp"

// POSIX leaves this declaration to the program, and it must stand outside the namespace to name
// the C library's variable.
extern char** environ;

namespace velmorandi::sim {
namespace {

constexpr std::string_view daemonPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// A slash would lead into another directory, "." and ".." are directories themselves, and a zero
// byte would cut the name short in a system call.
bool usableAsFileName(const std::string& label) {
    return !label.empty() && label != "." && label != ".." && label.find('/') == std::string::npos &&
           label.find('\0') == std::string::npos;
}

bool passedThrough(std::string_view name) {
    // These are prefixes, so SIM_ROOT passes while HOME or the caller's PATH does not.
    for (std::string_view prefix : {"SIM_", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// The signals launchd takes for a crash: those of a fault in the program.
bool crashSignal(int number) {
    // SIGKILL and SIGTERM are not among them, so a job that was stopped from outside does not
    // count as crashed.
    for (int crash : {SIGILL, SIGTRAP, SIGABRT, SIGFPE, SIGBUS, SIGSEGV, SIGSYS})
        if (number == crash) return true;
    return false;
}

// A condition that is absent or not a boolean stays unset, which differs from false: false asks
// for a restart after the opposite ending.
Job::KeepAlive readKeepAlive(const Json& plist) {
    Job::KeepAlive keepAlive;
    const auto value = plist.find("KeepAlive");
    if (value == plist.end()) return keepAlive;
    if (value->is_boolean()) {
        keepAlive.always = value->get<bool>();
    } else if (value->is_object()) {
        for (const auto& [key, condition] : {std::pair{"SuccessfulExit", &keepAlive.successfulExit},
                                             std::pair{"Crashed", &keepAlive.crashed}}) {
            const auto setting = value->find(key);
            if (setting != value->end() && setting->is_boolean()) *condition = setting->get<bool>();
        }
    }
    return keepAlive;
}

}  // namespace

bool keptAlive(const Job& job, int waitStatus) {
    const Job::KeepAlive& keepAlive = job.keepAlive;
    if (keepAlive.always) return true;
    // Death by a signal is never a success, and with SIGTERM it is no crash either, so both values
    // are then false.
    const bool succeeded = WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0;
    const bool crashed = WIFSIGNALED(waitStatus) && crashSignal(WTERMSIG(waitStatus));
    // An unset condition never matches. With successfulExit false, exit status 1 gives false ==
    // false and a restart, while status 0 gives none. With crashed false, even status 0 brings the
    // job back.
    return (keepAlive.successfulExit && *keepAlive.successfulExit == succeeded) ||
           (keepAlive.crashed && *keepAlive.crashed == crashed);
}

std::optional<Job> readJob(const std::filesystem::path& plist) {
    std::optional<Json> value;
    try {
        value = readPropertyList(readFile(plist));
    } catch (...) {
        return std::nullopt;
    }
    if (!value || !value->is_object()) return std::nullopt;

    Job job;
    const auto label = value->find("Label");
    if (label == value->end() || !label->is_string()) return std::nullopt;
    job.label = label->get<std::string>();
    if (!usableAsFileName(job.label)) return std::nullopt;

    const auto arguments = value->find("ProgramArguments");
    if (arguments == value->end() || !arguments->is_array() || arguments->empty()) return std::nullopt;
    for (const auto& argument : *arguments) {
        // One element that is not text rejects the job, since leaving it out would shift the
        // arguments after it.
        if (!argument.is_string()) return std::nullopt;
        job.arguments.push_back(argument.get<std::string>());
    }
    const auto program = value->find("Program");
    job.executable = program != value->end() && program->is_string() ? program->get<std::string>() : job.arguments[0];

    const auto environment = value->find("EnvironmentVariables");
    if (environment != value->end() && environment->is_object())
        for (const auto& [name, setting] : environment->items())
            if (setting.is_string()) job.environment[name] = setting.get<std::string>();

    const auto timeout = value->find("ExitTimeOut");
    // Zero is accepted; a negative or fractional number keeps the 5 seconds set in Job.
    if (timeout != value->end() && timeout->is_number_integer() && timeout->get<long long>() >= 0)
        job.exitTimeout = std::chrono::seconds(timeout->get<long long>());

    const auto abandon = value->find("AbandonProcessGroup");
    job.abandonProcessGroup = abandon != value->end() && abandon->is_boolean() && abandon->get<bool>();

    const auto throttle = value->find("ThrottleInterval");
    if (throttle != value->end() && throttle->is_number_integer() && throttle->get<long long>() >= 0)
        job.throttleInterval = std::chrono::seconds(throttle->get<long long>());
    job.keepAlive = readKeepAlive(*value);

    // Any value except an explicit false declares the service, a dictionary for example. Names
    // unfit as file names are left out, as the services' sockets are files.
    const auto services = value->find("MachServices");
    if (services != value->end() && services->is_object())
        for (const auto& [name, enabled] : services->items())
            if (usableAsFileName(name) && !(enabled.is_boolean() && !enabled.get<bool>()))
                job.machServices.push_back(name);
    return job;
}

std::filesystem::path launchdStateDirectory() {
    // An empty variable counts as unset here, and the path it gives is not prefixed with SIM_ROOT.
    const char* directory = std::getenv("SIM_LAUNCHD_DIR");
    if (directory && *directory) return directory;
    const char* root = std::getenv("SIM_ROOT");
    return std::string(root ? root : "") + "/var/run/sim/launchd";
}

std::filesystem::path machServiceDirectory() {
    const char* directory = std::getenv("SIM_XPC_DIR");
    if (directory && *directory) return directory;
    const char* root = std::getenv("SIM_ROOT");
    return std::string(root ? root : "") + "/var/run/xpc";
}

std::map<std::string, std::string> jobEnvironment(const Job& job) {
    // Later assignments replace earlier ones, so the order of the three steps decides which
    // setting wins.
    std::map<std::string, std::string> environment{{"PATH", std::string(daemonPath)}};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view setting(*entry);
        // The split is at the first equals sign, so a value may contain more of them: "SIM_X=a=b"
        // gives "a=b".
        const auto equals = setting.find('=');
        if (equals != std::string_view::npos && passedThrough(setting.substr(0, equals)))
            environment[std::string(setting.substr(0, equals))] = std::string(setting.substr(equals + 1));
    }
    // Coming last, the job's own variables can replace even PATH and the SIM_ settings.
    for (const auto& [name, value] : job.environment) environment[name] = value;
    return environment;
}

}  // namespace velmorandi::sim
