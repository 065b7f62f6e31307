#include "common/identities.hpp"
#include "common/policy/validate_config.hpp"
#include "common/policy/validate_native_state.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

std::string requiredText(const Json& request, std::string_view member) {
    const auto value = request.find(member);
    if (value == request.end() || !value->is_string()) throw Error("Missing configuration", 3);
    return value->get<std::string>();
}

// Where the core keeps its device state for a user: the user's application
// support folder under the application's identifier (the label less ".tun").
std::string expectedStateDirectory(const std::string& home) {
    const std::string_view application = serviceLabel.substr(0, serviceLabel.size() - 4);
    return home + "/Library/Application Support/" + std::string(application) + "/rvs";
}

// Whether the copy at `path` already holds exactly the verified bytes, as
// root's own file that only root may run.
bool reusableCopy(const std::filesystem::path& path, const std::string& digest) {
    const auto copy = readRegularFileNoFollow(path, std::numeric_limits<std::size_t>::max() - 1);
    return copy && copy->attributes.ownerID == 0 && copy->attributes.permissions == 0700 &&
           sha256Hex(copy->bytes) == digest;
}

bool tunSwitchOn(const Json& configuration) {
    const auto tun = configuration.find("tun");
    if (tun == configuration.end() || !tun->is_object()) return false;
    const auto enable = tun->find("enable");
    return enable != tun->end() && enable->is_boolean() && enable->get<bool>();
}

}  // namespace

std::unique_ptr<PipeReader> attachProcessLogReader(FileDescriptor readEnd, PipeReader::Receiver receive) {
    return std::make_unique<PipeReader>(std::move(readEnd), std::move(receive));
}

Json Runtime::start(const Json& request, uid_t uid) {
    const std::string engine = requiredText(request, "engine");
    const std::string config = requiredText(request, "config");  // JSON text is UTF-8 already

    Json configuration = validateConfig(config, engine);
    const auto home = seams.homeDirectory(uid);
    if (!home) throw Error("Unknown login session", 3);
    validateNativeState(configuration, expectedStateDirectory(*home));

    // The core that runs must be exactly the pinned bytes.
    const std::filesystem::path contents = seams.executablePath.parent_path().parent_path();
    const std::string core = readFile(contents / "Resources/resources/cores" / engine);
    const std::string digest = sha256Hex(core);
    const auto pin = corePins().find(engine);
    if (pin == corePins().end() || pin->second != digest) throw Error("Core integrity validation failed", 4);

    const std::filesystem::path& workingDirectory = seams.stateDirectory;
    const auto attributes = attributesOfItem(workingDirectory);
    if (attributes && attributes->type == FileType::symbolicLink) throw Error("Unsafe service directory", 5);
    createDirectories(workingDirectory, 0755);
    setOwner(workingDirectory, 0);
    setPermissions(workingDirectory, 0755);

    // Replacing a TUN core: traffic is held from before the old core stops.
    if (tunEnabled) protection.begin();
    stop(false);

    const std::filesystem::path copy = workingDirectory / engine;
    if (!reusableCopy(copy, digest)) {
        replaceFileAtomically(copy, core);
        setPermissions(copy, 0700);
    }
    // The core takes its configuration from standard input only.
    try {
        removeItem(workingDirectory / "config.json");
    } catch (const Error&) {
    }

    const auto serialised = writeJSON(configuration, SlashEscaping::plain);
    if (!serialised) throw Error(std::string(cocoaErrorDomain), 256);

    Pipe output = makePipe();
    log->clear();
    logPipe = attachProcessLogReader(std::move(output.readEnd),
                                     [weakLog = std::weak_ptr<LogBuffer>(log)](std::string_view chunk) {
                                         if (const auto buffer = weakLog.lock()) buffer->append(chunk);
                                     });
    process = std::make_unique<ChildProcess>(ChildLaunch{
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
    owner = uid;
    heartbeat = seams.now();
    output.writeEnd.reset();  // the reader sees end of file when the core's copies close

    tunEnabled = tunSwitchOn(configuration);
    const auto ipv6 = configuration.find("ipv6");
    tunIPv6 = ipv6 != configuration.end() && ipv6->is_boolean() ? ipv6->get<bool>() : true;

    if (tunEnabled) {
        try {
            dns.activate();
        } catch (const Error&) {
            stop(false);
            throw;
        }
    }
    return {{"ok", true}, {"running", true}};
}

}  // namespace velmorandi
