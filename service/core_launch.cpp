#include "common/identities.hpp"
#include "common/policy/validate_config.hpp"
#include "common/policy/validate_native_state.hpp"
#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/files/files.hpp"
#include "platform/limits.hpp"
#include "platform/security/sha256.hpp"
#include "service/record_lines.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

std::string requiredText(const Json& request, std::string_view member) {
    const auto value = request.find(member);
    if (value == request.end() || !value->is_string()) throw Error(missingConfiguration, 3);
    return value->get<std::string>();
}

// Where the core keeps its device state for a user: the user's application
// support folder under the application's identifier (the label less ".tun").
std::string expectedStateDirectory(const std::string& home) {
    const std::string_view application = serviceLabel.substr(0, serviceLabel.size() - 4);
    return home + "/Library/Application Support/" + std::string(application) + "/rvs";
}

// Only the JSON value true asks for it.
bool failClosedRequested(const Json& request) {
    const auto member = request.find("failClosed");
    return member != request.end() && member->is_boolean() && member->get<bool>();
}

bool tunSwitchOn(const Json& configuration) {
    const auto tun = configuration.find("tun");
    if (tun == configuration.end() || !tun->is_object()) return false;
    const auto enable = tun->find("enable");
    return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
}

}  // namespace

std::string verifiedCore(const std::filesystem::path& source, std::optional<std::string_view> pin) {
    auto core = readDigestedRegularFile(source, maxStaticCodeSize);
    if (!core || !pin || hexText(core->digest) != *pin) throw Error(coreIntegrityFailed, 4);
    return std::move(core->contents.bytes);
}

void placeCoreCopy(const std::filesystem::path& copy, std::string_view core) {
    // Compared byte for byte: no second digest and no second copy in memory.
    const auto existing = regularFileHolding(copy, core);
    if (existing && existing->ownerID == 0 && existing->permissions == 0700) return;
    // Not flushed: the copy is compared with the verified bytes before every
    // launch, so one that a power cut left torn or empty is written again.
    // Flushing 64 MiB would make the first start wait on the disk.
    replaceFileAtomically(copy, core, Durability::cached);
    setPermissions(copy, 0700);
}

std::unique_ptr<PipeReader> attachProcessLogReader(FileDescriptor readEnd, PipeReader::Receiver receive) {
    return std::make_unique<PipeReader>(std::move(readEnd), std::move(receive));
}

Json Runtime::handleStart(const Json& request, uid_t uid) {
    const std::string engine = requiredText(request, "engine");
    const std::string config = requiredText(request, "config");  // JSON text is UTF-8 already

    Json configuration = validateConfig(config, engine);
    const auto home = seams.homeDirectory(uid);
    if (!home) throw Error(unknownLoginSession, 3);
    validateNativeState(configuration, expectedStateDirectory(*home));

    // The core that runs must be exactly the pinned bytes.
    const std::filesystem::path contents = seams.executablePath.parent_path().parent_path();
    const auto pin = corePins().find(engine);
    const std::string core =
        verifiedCore(contents / "Resources/resources/cores" / engine,
                     pin == corePins().end() ? std::nullopt : std::optional<std::string_view>(pin->second));

    const std::filesystem::path& workingDirectory = seams.stateDirectory;
    const auto attributes = attributesOfItem(workingDirectory);
    if (attributes && attributes->type == FileType::symbolicLink) throw Error(unsafeServiceDirectory, 5);
    createDirectories(workingDirectory, 0755);
    setOwner(workingDirectory, seams.stateOwner);
    setPermissions(workingDirectory, 0755);

    // Whatever needs no stop is done while the running core still carries
    // the traffic. A copy replaced under it keeps running from the file it
    // was started from.
    const std::filesystem::path copy = workingDirectory / engine;
    placeCoreCopy(copy, core);
    // The core takes its configuration from standard input only.
    const std::filesystem::path leftConfiguration = workingDirectory / "config.json";
    try {
        if (itemExists(leftConfiguration)) removeItem(leftConfiguration);
    } catch (const Error& error) {
        noteIgnored(lines::leftConfigurationStays, error);
    }
    const auto serialised = writeJSON(configuration, SlashEscaping::plain);
    if (!serialised) throw Error(std::string(cocoaErrorDomain), 256);

    // Replacing a TUN core: traffic is held from before the old core stops.
    const bool replacingTUN = tunEnabled;
    if (replacingTUN) lifecycle.beginSwitch(uid, "start: a running TUN core is replaced");
    stop(false);

    Pipe output = makePipe();
    log->clear();
    logPipe = attachProcessLogReader(std::move(output.readEnd),
                                     [weakLog = std::weak_ptr<LogBuffer>(log)](std::string_view chunk) {
                                         if (const auto buffer = weakLog.lock()) buffer->append(chunk);
                                     });
    // A fail-closed core's blackholes are in before it runs, so that nothing
    // leaks however soon it ends.
    const bool failClosed = tunSwitchOn(configuration) && failClosedRequested(request);
    if (failClosed) armBeforeLaunch(uid);
    try {
        process = seams.launchCore(ChildLaunch{
            .executable = copy,
            .arguments = {"-d", workingDirectory.string(), "-f", "-"},
            .currentDirectory = workingDirectory,
            .environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                                              {"HOME", workingDirectory.string()}},
            .standardOutput = output.writeEnd.get(),
            .standardError = output.writeEnd.get(),
            // Fed off the queue, so a core that reads slowly never holds up requests.
            .input = *serialised,
            // So that stop reaches whatever the core starts.
            .ownProcessGroup = true,
        });
    } catch (...) {
        lifecycle.stopped();
        throw;
    }
    lifecycle.launched(uid, failClosed);
    coreLaunched = seams.now();
    coreEndRecorded = false;
    owner = uid;
    heartbeat = seams.now();
    output.writeEnd.reset();  // the reader sees end of file when the core's copies close

    tunEnabled = tunSwitchOn(configuration);
    note(lines::coreLaunched, {{"pid", process->processIdentifier()},
                               {"engine", engine},
                               {"tun", tunEnabled},
                               {"sha256", std::string(pin->second.substr(0, 12))},
                               {"uid", uid}});
    const auto ipv6 = configuration.find("ipv6");
    tunIPv6 = ipv6 != configuration.end() && ipv6->is_boolean() ? ipv6->get<bool>() : true;

    if (tunEnabled) {
        try {
            // A switch, or the end of a hold, on the same service whose
            // takeover still stands keeps it: undoing and redoing it would
            // end where it is, and would ask the user's own resolver in the
            // clear meanwhile.
            if ((replacingTUN || lifecycle.holding()) && dns.takeoverStands())
                note(lines::dnsKept);
            else
                dns.activate();
        } catch (const Error&) {
            stop(false);
            throw;
        }
    }
    return {{"ok", true}, {"running", true}};
}

}  // namespace velmorandi
