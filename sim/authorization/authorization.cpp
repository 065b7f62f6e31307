/*
 * Derives the simulated service's paths and the environment of its scripts from this process's own
 * environment. Nothing is cached, so a variable changed between two calls changes the result of
 * the second.
 */
#include "sim/authorization/authorization.hpp"

#include <unistd.h>  // environ

#include <cstdlib>
#include <string_view>

namespace velmorandi::sim {
namespace {

std::filesystem::path overridable(const char* variable, std::string_view macPath) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset. With SIM_ROOT=/tmp/r and no override, the socket is
    // /tmp/r/var/run/sim/authorization.sock.
    if (value && *value) return value;
    const char* root = std::getenv("SIM_ROOT");
    return std::string(root ? root : "") + std::string(macPath);
}

}  // namespace

std::filesystem::path authorizationSocket() {
    return overridable("SIM_AUTHORIZATION_SOCKET", "/var/run/sim/authorization.sock");
}

std::filesystem::path authorizationDirectory() {
    return overridable("SIM_AUTHORIZATION_DIR", "/var/run/sim/authorization");
}

std::map<std::string, std::string> scriptEnvironment() {
    std::map<std::string, std::string> environment{
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
        {"USER", "root"},
        {"LOGNAME", "root"},
        {"HOME", "/var/root"},
        {"SHELL", "/bin/sh"},
    };
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view setting(*entry);
        const auto equals = setting.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = setting.substr(0, equals);
        // None of the five fixed names above passes this test, so the caller's PATH or HOME cannot
        // replace the values set there.
        if (name.starts_with("SIM_") || name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS")
            environment[std::string(name)] = std::string(setting.substr(equals + 1));
    }
    return environment;
}

}  // namespace velmorandi::sim
