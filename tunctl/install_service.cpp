#include "tunctl/install_service.hpp"

#include "platform/error_texts.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/property_list.hpp"
#include "platform/sha256.hpp"
#include "tunctl/control_signature.hpp"
#include "tunctl/elevated.hpp"
#include "tunctl/packaged_info.hpp"
#include "tunctl/shell_quote.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view helperExecutable = "velmorandi-tun-helper";
constexpr std::string_view helperDestination = "Contents/MacOS/velmorandi-tun-helper";
constexpr std::string_view coresDestination = "Contents/Resources/resources/cores/";

// Fixed pieces of the install script; the variable texts go between them.
constexpr std::string_view headChecks = "set -eu; umask 077; test ! -L ";
constexpr std::string_view headIfExists = "; if test -e ";
constexpr std::string_view headOwner = "; then test \"$(/usr/bin/stat -f %u ";
constexpr std::string_view headMakeDirectory = ")\" = 0; fi; /bin/mkdir -p ";
constexpr std::string_view headChmod = "; /bin/chmod 755 ";
constexpr std::string_view headStage =
    "; /bin/mkdir -p /Library/PrivilegedHelperTools; "
    "stage=$(/usr/bin/mktemp -d /Library/PrivilegedHelperTools/velmorandi-tun.XXXXXX); "
    "trap '/bin/rm -rf \"$stage\"' EXIT; "
    "/bin/mkdir -p \"$stage/Contents/MacOS\" \"$stage/Contents/Resources/resources/cores\"; ";
constexpr std::string_view fileInstall = "/usr/bin/install -m ";
constexpr std::string_view fileTarget = " \"$stage/";
constexpr std::string_view fileDigest = "\"; test \"$(/usr/bin/shasum -a 256 \"$stage/";
constexpr std::string_view fileCompare = "\" | /usr/bin/cut -d ' ' -f 1)\" = ";
constexpr std::string_view fileEnd = "; ";
constexpr std::string_view tailVerify =
    "/bin/chmod 755 \"$stage\" \"$stage/Contents\" \"$stage/Contents/MacOS\"; "
    "/usr/bin/codesign --verify --strict \"$stage/Contents/MacOS/velmorandi-tun-helper\"; "
    "/bin/launchctl bootout system ";
constexpr std::string_view tailRemove = " >/dev/null 2>&1 || true; /bin/rm -rf ";
constexpr std::string_view tailMove = "; /bin/mv \"$stage\" ";
constexpr std::string_view tailPrint = "; /usr/bin/printf %s ";
constexpr std::string_view tailInto = " > ";
constexpr std::string_view tailChmod = "; /bin/chmod 600 ";
constexpr std::string_view tailBootstrap = "; /bin/launchctl bootstrap system ";

static_assert(headChecks.size() == 30 && headIfExists.size() == 13 && headOwner.size() == 35 &&
              headMakeDirectory.size() == 26 && headChmod.size() == 17 && headStage.size() == 247);
static_assert(fileInstall.size() == 20 && fileTarget.size() == 9 && fileDigest.size() == 42 &&
              fileCompare.size() == 33 && fileEnd.size() == 2);
static_assert(tailVerify.size() == 180 && tailRemove.size() == 38 && tailMove.size() == 19 && tailPrint.size() == 21 &&
              tailInto.size() == 3 && tailChmod.size() == 17 && tailBootstrap.size() == 34);

std::string installedHelperPath() {
    return (serviceStateDirectory() / "service" / helperDestination).string();
}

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
    daemon["Label"] = label;
    daemon["MachServices"] = Json{{label, true}};
    daemon["ProcessType"] = "Interactive";
    daemon["ProgramArguments"] = Json::array({installedHelperPath()});
    daemon["RunAtLoad"] = true;
    return writeXMLPropertyList(daemon);
}

std::string installScript(const std::vector<InstallFile>& files, std::string_view controlHash,
                          std::string_view propertyList) {
    const std::string directory = serviceStateDirectory().string();
    const std::string d = shellQuote(directory);
    const std::string p = shellQuote(launchDaemonPropertyListPath().string());
    const std::string service = shellQuote(directory + "/service");
    const std::string hashFile = shellQuote(directory + "/control.cdhash");

    std::string script;
    script.append(headChecks).append(d).append(headIfExists).append(d).append(headOwner).append(d);
    script.append(headMakeDirectory).append(d).append(headChmod).append(d).append(headStage);
    for (const auto& file : files) {
        script.append(fileInstall).append(modeFor(file.destination)).append(" ").append(shellQuote(file.source));
        script.append(fileTarget).append(file.destination).append(fileDigest).append(file.destination);
        script.append(fileCompare).append(shellQuote(file.digest)).append(fileEnd);
    }
    script.append(tailVerify).append(p).append(tailRemove).append(service).append(" ");
    script.append(shellQuote(directory + "/service.app")).append(tailMove).append(service);
    script.append(tailPrint).append(shellQuote(controlHash)).append(tailInto).append(hashFile);
    script.append(tailChmod).append(hashFile);
    script.append(tailPrint).append(shellQuote(propertyList)).append(tailInto).append(p);
    script.append(tailChmod).append(p).append(tailBootstrap).append(p);
    return script;
}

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
