#include "tunctl/install_service.hpp"

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/formats/property_list.hpp"
#include "platform/security/sha256.hpp"
#include "tunctl/control_signature.hpp"
#include "tunctl/elevated.hpp"
#include "tunctl/packaged_info.hpp"
#include "tunctl/shell_quote.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view helperExecutable = "velmorandi-tun-helper";
// `tailVerify` spells this path out again, so the two must change together.
constexpr std::string_view helperDestination = "Contents/MacOS/velmorandi-tun-helper";
constexpr std::string_view coresDestination = "Contents/Resources/resources/cores/";

// The install script. Each @NAME@ is replaced by its value: as one
// single-quoted word, save @MODE@ (755 or 700) and @DESTINATION@ (a fixed
// path inside the staged bundle, within the double quotes of
// "$stage/..."). @FILES@ stands for fileTemplate once per file.
//
// launchctl bootout returns before the old daemon has exited, and a
// bootstrap while it still runs fails with 5 ("already loaded"): the
// bootstrap is tried again every 0.25 s for up to 25 s, a Mac's ExitTimeOut
// of 20 s (after which launchd has killed the old daemon) and a margin for
// launchd to let go of the job. The last try reports its own failure.
constexpr std::string_view scriptTemplate =
    R"s(set -eu; umask 077; test ! -L @STATE@; if test -e @STATE@; then test "$(/usr/bin/stat -f %u @STATE@)" = 0; fi; )s"
    R"s(/bin/mkdir -p @STATE@; /bin/chmod 755 @STATE@; /bin/mkdir -p /Library/PrivilegedHelperTools; )s"
    R"s(stage=$(/usr/bin/mktemp -d /Library/PrivilegedHelperTools/velmorandi-tun.XXXXXX); )s"
    R"s(trap '/bin/rm -rf "$stage"' EXIT; )s"
    R"s(/bin/mkdir -p "$stage/Contents/MacOS" "$stage/Contents/Resources/resources/cores"; )s"
    R"s(@FILES@)s"
    R"s(/bin/chmod 755 "$stage" "$stage/Contents" "$stage/Contents/MacOS"; )s"
    R"s(/usr/bin/codesign --verify --strict "$stage/Contents/MacOS/velmorandi-tun-helper"; )s"
    R"s(/bin/launchctl bootout system @PLIST@ >/dev/null 2>&1 || true; )s"
    R"s(/bin/rm -rf @SERVICE@ @SERVICE_APP@; /bin/mv "$stage" @SERVICE@; )s"
    R"s(/usr/bin/printf %s @CONTROL_HASH@ > @HASH_FILE@; /bin/chmod 600 @HASH_FILE@; )s"
    R"s(/usr/bin/printf %s @PROPERTY_LIST@ > @PLIST@; /bin/chmod 600 @PLIST@; )s"
    R"s(tries=0; until /bin/launchctl bootstrap system @PLIST@ 2>/dev/null; do status=$?; tries=$((tries + 1)); )s"
    R"s(test $status = 5 && test $tries -lt 100 || { /bin/launchctl bootstrap system @PLIST@; exit; }; /bin/sleep 0.25; done)s";

// One file staged and checked against its digest.
constexpr std::string_view fileTemplate =
    R"s(/usr/bin/install -m @MODE@ @SOURCE@ "$stage/@DESTINATION@"; )s"
    R"s(test "$(/usr/bin/shasum -a 256 "$stage/@DESTINATION@" | /usr/bin/cut -d ' ' -f 1)" = @DIGEST@; )s";

struct Substitution {
    std::string_view placeholder;
    std::string value;
};

// `form` with every placeholder in it replaced by its value. Only `form` is
// searched, so a value that holds a placeholder's name is left as it is.
std::string filledIn(std::string_view form, const std::vector<Substitution>& substitutions) {
    std::string text;
    for (;;) {
        std::size_t next = std::string_view::npos;
        const Substitution* found = nullptr;
        for (const auto& substitution : substitutions) {
            const std::size_t at = form.find(substitution.placeholder);
            if (at < next) {
                next = at;
                found = &substitution;
            }
        }
        text += form.substr(0, next);
        if (!found) return text;
        text += found->value;
        form.remove_prefix(next + found->placeholder.size());
    }
}

// Must match where the script moves the stage, since launchd starts this path.
std::string installedHelperPath() {
    return (serviceStateDirectory() / "service" / helperDestination).string();
}

// The helper gets 755; a core such as `Contents/Resources/resources/cores/x` gets 700, for its
// owner alone.
std::string modeFor(std::string_view destination) {
    return destination.ends_with(helperExecutable) ? "755" : "700";
}

}  // namespace

std::filesystem::path launchDaemonPropertyListPath() {
    return "/Library/LaunchDaemons/" + std::string(serviceLabel) + ".plist";
}

std::vector<InstallFile> installFiles(const std::filesystem::path& contents, std::string_view helperDigest,
                                      const PinTable& cores) {
    std::vector<InstallFile> files{
        {(contents / "MacOS" / helperExecutable).string(), std::string(helperDestination), std::string(helperDigest)}};
    // PinTable is ordered by engine name already; the order is the point here.
    for (const auto& [engine, digest] : cores)
        files.push_back({(contents / "Resources/resources/cores" / engine).string(),
                         std::string(coresDestination) + engine, digest});
    return files;
}

std::string launchDaemonPropertyList() {
    const std::string label(serviceLabel);
    Json daemon = Json::object();
    // The platform's serialiser writes dictionary keys in sorted order.
    daemon["AssociatedBundleIdentifiers"] = Json::array({label.substr(0, label.size() - 4)});
    // Started again after any end but a clean exit, without waiting for a
    // client: a crash (or a kill) leaves the routes, the DNS takeover and
    // protection that only the daemon gives back. A clean exit is the
    // daemon's own stop, which has given the network back; a bootout or an
    // unregister is never followed by a relaunch whatever KeepAlive says.
    // A daemon that fails at its start is tried again every ThrottleInterval.
    daemon["KeepAlive"] = Json{{"SuccessfulExit", false}};
    daemon["Label"] = label;
    daemon["MachServices"] = Json{{label, true}};
    daemon["ProcessType"] = "Interactive";
    daemon["ProgramArguments"] = Json::array({installedHelperPath()});
    daemon["RunAtLoad"] = true;
    return writeXMLPropertyList(daemon);
}

std::string installScript(const std::vector<InstallFile>& files, std::string_view controlHash,
                          std::string_view propertyList) {
    std::string installs;
    for (const auto& file : files)
        installs += filledIn(fileTemplate, {{"@MODE@", modeFor(file.destination)},
                                            {"@SOURCE@", shellQuote(file.source)},
                                            {"@DESTINATION@", file.destination},
                                            {"@DIGEST@", shellQuote(file.digest)}});
    const std::string directory = serviceStateDirectory().string();
    return filledIn(scriptTemplate, {{"@FILES@", installs},
                                     {"@STATE@", shellQuote(directory)},
                                     {"@SERVICE@", shellQuote(directory + "/service")},
                                     {"@SERVICE_APP@", shellQuote(directory + "/service.app")},
                                     {"@HASH_FILE@", shellQuote(directory + "/control.cdhash")},
                                     {"@CONTROL_HASH@", shellQuote(controlHash)},
                                     {"@PLIST@", shellQuote(launchDaemonPropertyListPath().string())},
                                     {"@PROPERTY_LIST@", shellQuote(propertyList)}});
}

// Members of the same name hide the namespace's, hence the qualified names. The path is captured
// by copy so the closure can outlive the argument, while the pin table is held by reference and
// must outlive the installer.
Installer Installer::system(const std::filesystem::path& toolPath) {
    return {
        .toolPath = toolPath,
        .helperPin = velmorandi::helperPin,
        .corePins = velmorandi::corePins(),
        .controlHash = [] { return codeDirectoryHash(); },
        .elevated = [toolPath](const std::string& script) { velmorandi::elevated(script, toolPath); },
    };
}

void installService(const Installer& installer) {
    const std::filesystem::path contents = contentsDirectory(installer.toolPath);
    const std::string shipped = readFile(contents / "MacOS" / helperExecutable);
    if (sha256Hex(shipped) != installer.helperPin) throw Error(helperIntegrityFailed, 1);
    const std::string controlHash = installer.controlHash();
    const std::string propertyList = launchDaemonPropertyList();
    const auto files = installFiles(contents, installer.helperPin, installer.corePins);
    installer.elevated(installScript(files, controlHash, propertyList));
}

}  // namespace velmorandi
