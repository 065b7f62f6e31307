#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/identities.hpp"

namespace velmorandi {

// "/Library/LaunchDaemons/" + serviceLabel + ".plist".
std::filesystem::path launchDaemonPropertyListPath();

// One executable to install: its shipped path, its path inside the staged
// service bundle and its expected SHA-256 digest (64 lowercase hexadecimal
// digits).
struct InstallFile {
    std::string source;
    std::string destination;
    std::string digest;

    bool operator==(const InstallFile&) const = default;
};

// The service executable first, then one core per engine in ascending order
// of the engine name, all shipped under the bundle's Contents directory.
std::vector<InstallFile> installFiles(const std::filesystem::path& contents, std::string_view helperDigest,
                                      const PinTable& cores);

// The launch daemon property list, as XML. Throws the serialiser's error.
std::string launchDaemonPropertyList();

// The root shell script that stages, checks and installs `files`, writes
// `controlHash` to control.cdhash and `propertyList` to the launch daemon
// property list, and bootstraps the service.
std::string installScript(const std::vector<InstallFile>& files, std::string_view controlHash,
                          std::string_view propertyList);

// What installService reaches beyond its own process.
struct Installer {
    std::filesystem::path toolPath;  // as the tool was started, inside the application bundle
    std::string_view helperPin;
    const PinTable& corePins;
    std::function<std::string()> controlHash;  // the running tool's code-directory hash
    std::function<void(const std::string& script)> elevated;

    // The real ones, for a tool started as `toolPath`.
    static Installer system(const std::filesystem::path& toolPath);
};

// Installs or replaces the service: checks the shipped service executable
// against the helper pin and reads the tool's code-directory hash before
// anything changes, then runs the install script through one administrator
// prompt. Throws the first failure's error value.
void installService(const Installer& installer);

}  // namespace velmorandi
