#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/dns/system_dns.hpp"
#include "common/envelope.hpp"
#include "common/routes/transition_routes.hpp"
#include "platform/formats/json.hpp"
#include "platform/limits.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe_reader.hpp"
#include "platform/process/process.hpp"
#include "platform/process/process_tree.hpp"
#include "platform/process/serial_queue.hpp"
#include "platform/system/boot_identity.hpp"
#include "service/core_process.hpp"
#include "service/log_buffer.hpp"
#include "service/owner.hpp"
#include "service/protection_lifecycle.hpp"
#include "service/record.hpp"

namespace velmorandi {

// The daemon's one state object: the proxy core it runs, the flags it was
// started with, switch protection, the DNS takeover, the owning login
// session, the heartbeat and the core's recent output.
//
// Every request and every watchdog tick runs on `queue`; the fields are
// touched only there (or while the runtime is constructed, before any
// request is served). The core's output arrives on a reader thread and goes
// only into `log`, under its own lock.
class Runtime {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Everything through which the runtime reaches the system. The daemon
    // uses system(); unit tests pass fakes.
    struct Seams {
        // The service state directory: journals, the core's copy and its
        // working directory.
        std::filesystem::path stateDirectory;
        // The daemon's own executable; the cores lie two levels above it.
        std::filesystem::path executablePath;
        // Who the state directory is made to belong to: root. A unit test
        // that runs unprivileged gives its own user.
        uid_t stateOwner = 0;
        // Launches the core, as the daemon's own user, and returns it running;
        // throws Error when it cannot be started. `launch` holds the
        // executable (the verified copy in the state directory), its
        // arguments, the state directory as working directory and HOME, the
        // write end of the output pipe as standard output and error (closed
        // on the runtime's side once this returns), the configuration for
        // standard input, and a process group of the core's own.
        std::function<std::unique_ptr<CoreProcess>(const ChildLaunch& launch)> launchCore;
        TransitionRoutes::Execute routeCommand;
        SystemDNS::Launch dnsCommand;
        SystemDNS::Lookup dynamicStoreValue;
        SystemDNS::Lookup preferencesValue;
        // Runs /usr/sbin/netstat with the arguments, standard error to the
        // null device, at most maxNetstatOutput bytes kept.
        std::function<ChildResult(const std::vector<std::string>& arguments)> netstat;
        // The home directory of a user's account record, if there is one.
        std::function<std::optional<std::string>(uid_t)> homeDirectory;
        std::function<TimePoint()> now;
        // The calendar's time, which a hold's journaled beginning is told in.
        std::function<ProtectionLifecycle::Clock::time_point()> wallClock = [] {
            return ProtectionLifecycle::Clock::now();
        };
        // The running boot's identifier, journaled with protection.
        std::function<std::string()> bootIdentity = [] { return velmorandi::bootIdentity(); };
        std::function<void(std::chrono::milliseconds)> sleep;
        // The processes of the system, in which start-up looks for cores
        // that a killed run left behind.
        ProcessLister processTable = [] { return velmorandi::processTable(); };
        // Where the record of the daemon's decisions goes: the system log;
        // nothing in the unit tests unless they look.
        LogSink systemLog;
        bool watchdog = true;

        static Seams system(std::filesystem::path executablePath);
    };

    static constexpr std::chrono::seconds heartbeatTimeout{30};
    static constexpr std::chrono::seconds watchdogPeriod{5};
    static constexpr std::chrono::seconds terminationGrace{4};
    // What the core is given at the service stop, once the network has been
    // given back: launchd kills a daemon that has not exited ExitTimeOut
    // after its SIGTERM (5 s in the simulated Mac), and the whole stop is to
    // end within 2 s.
    static constexpr std::chrono::milliseconds serviceStopGrace{500};
    // How long a hold waits for the rest of a dead core's output.
    static constexpr std::chrono::milliseconds deadCoreOutputWait{250};

    // Recovers what an earlier run left: the protection journal is read
    // back, and a DNS takeover is undone unless protection is in force.
    explicit Runtime(Seams seams);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // The one entry point for requests: the reply bytes, never an exception.
    // Runs on the queue.
    std::string handle(std::string_view request, uid_t uid);
    // The same for a request that has been read already, as a connection's
    // thread reads it before it takes its turn on the queue.
    std::string handle(const Request& request, uid_t uid);

    // Stops the core and forgets how it was started. With
    // `releaseProtection`, also ends switch protection and, once none is in
    // force, gives up ownership and restores the DNS. Never fails.
    void stop(bool releaseProtection = true);

    // Launchd stops the service (its SIGTERM), from any thread. Every wait on
    // the queue is cut short at once; as soon as the item that runs is done,
    // ahead of everything waiting (dropped), switch protection is released
    // and the DNS given back, and then the core is stopped within
    // serviceStopGrace. Returns once that is done: nothing runs on the queue
    // after it.
    void stopService();

    // Stops the core when the heartbeat is more than heartbeatTimeout old,
    // releasing protection only when none is in force. While a TUN core
    // runs, moves the DNS takeover to a service that has become primary; a
    // move that fails is tried again on the next tick.
    void watchdogTick();

    // The name of the utun device that carries the running core's whole TUN
    // takeover.
    std::string ownedTunDevice();

    // The same, and the protection routes that the tables it read show as
    // ours: finish-switch releases those without looking each up again.
    struct Takeover {
        std::string device;
        std::set<std::string> blackholesShown;
    };
    Takeover verifiedTakeover();

    // Told of every exit of a child of the daemon, on any thread: looks, on
    // the queue, whether a fail-closed core has ended on its own and holds
    // its traffic if so. Calls that come while a look waits share it.
    void coreMayHaveEnded();

    // Fields. protection and dns come first: they hold the journals that
    // the construction reads back.
    Seams seams;
    Record record{seams.systemLog, seams.now};
    TransitionRoutes protection;
    // What protection is for and whose it is: every decision about the
    // blackholes is taken there.
    ProtectionLifecycle lifecycle{
        protection, seams.stateDirectory / "switch-protection.json", seams.bootIdentity(), seams.wallClock,
        [this](const RecordLine& line, std::initializer_list<LogFact> facts) { note(line, facts); }};
    bool tunEnabled = false;
    bool tunIPv6 = false;
    SystemDNS dns;
    // A move of the DNS takeover failed, perhaps after the service it left
    // was restored: the next tick takes over the primary service whatever
    // is recorded.
    bool dnsMoveOwed = false;
    // A takeover kept aside for another location could not be given back:
    // told once, not at every tick that retries, until one is given back.
    bool keptAsideFailureTold = false;
    std::unique_ptr<CoreProcess> process;
    Owner owner;
    std::optional<TimePoint> heartbeat;  // absent: the distant past
    std::unique_ptr<PipeReader> logPipe;
    std::shared_ptr<LogBuffer> log = std::make_shared<LogBuffer>();
    std::atomic<bool> endLookPosted{false};
    // Set by stopService on its own thread; every wait on the queue looks.
    std::atomic<bool> serviceStopping{false};
    // When the core was launched, and whether its end has been recorded.
    TimePoint coreLaunched{};
    bool coreEndRecorded = false;
    // The user whose request runs, whose budget the record's lines take, and
    // whether a decision of that request has been recorded.
    std::optional<uid_t> requestUser;
    bool requestDecided = false;
    SerialQueue queue{"velmorandi.tun.runtime"};  // last: it goes first, before what its work uses

private:
    // The whole request surface: one row a request name, with its handler and
    // what its success does to the service. The record tells of a success
    // that changes the service's state, and of every failure.
    enum class Effect { readsState, changesState };
    struct Action {
        std::string_view name;
        Json (Runtime::*run)(const Json& request, uid_t uid);
        Effect effect;
    };
    static const Action actions[];

    bool coreRunning();
    // Asks the core to end and kills it, with everything it started, when
    // it outlives `grace`; then forgets how it was started. True when it
    // had to be killed.
    bool endCore(std::chrono::milliseconds grace);
    // Whether the core has exited within `grace`, which lasts no longer than
    // serviceStopGrace once the service stops.
    bool coreExitedWithin(std::chrono::milliseconds grace);
    // Sleeps through Seams::sleep; false, without sleeping, once the service
    // stops: the wait it belongs to (told in `wait`) gives up.
    bool pause(std::chrono::milliseconds duration, std::string_view wait);
    // Ends switch protection and, once none is in force, gives up ownership
    // and restores the DNS. Never fails.
    void giveBackNetwork(std::string_view why);
    // What stopService does on the queue.
    void endService();
    // Lays the blackholes before a fail-closed core is launched; a failure
    // is told in the core's log, where startup-error finds it.
    void armBeforeLaunch(uid_t uid);
    void holdIfCoreEnded();

    // The record: a line of the daemon's, or of the request that runs.
    void note(const RecordLine& line, std::initializer_list<LogFact> facts = {});
    void note(const RecordLine& line, std::string_view action, std::initializer_list<LogFact> facts);
    void noteCoreEnd(bool requested);
    // A request's line: `action` is its row of the table, none for a name
    // the protocol does not know.
    // Whether a line may be written now: outside a request always, in one
    // as the record's budgets and the owner's decisions say.
    bool admitted(const RecordLine& line);
    void noteRequest(const Action* action, uid_t uid, const std::optional<Error>& failure,
                     std::chrono::steady_clock::duration took);
    void noteDNSChange(const DNSChange& change);
    // A failure the daemon goes on past: `line` says what failed and why
    // that is no reason to stop.
    void noteIgnored(const RecordLine& line, const Error& failure);
    void recoverAtStartUp();
    std::string netstatTable(std::string_view family);

    // The handlers, each named for its request.
    Json handlePing(const Json& request, uid_t uid);
    Json handleLogs(const Json& request, uid_t uid);
    Json handleStartupError(const Json& request, uid_t uid);
    Json handleHeartbeat(const Json& request, uid_t uid);
    Json handleStop(const Json& request, uid_t uid);
    Json handleStopForSwitch(const Json& request, uid_t uid);
    Json handleAbortStart(const Json& request, uid_t uid);
    Json handleFinishSwitch(const Json& request, uid_t uid);
    Json handleFinishSwitchLocal(const Json& request, uid_t uid);
    Json handleTunDevice(const Json& request, uid_t uid);
    Json handleSetTunDNS(const Json& request, uid_t uid);
    Json handleStart(const Json& request, uid_t uid);
};

// The bytes of the core at `source`, read once, when their SHA-256 digest
// (lowercase hexadecimal) is `pin`: what is checked is what is copied and
// run. Fails with the file error when nothing can be read there, and with
// "Core integrity validation failed" when there is no pin, the digest
// differs, or the item is not a regular file of at most maxStaticCodeSize
// bytes; a link is not followed and a FIFO not waited for.
std::string verifiedCore(const std::filesystem::path& source, std::optional<std::string_view> pin);

// Makes `copy` hold exactly `core` as root's own file that only root may
// run: a copy that is that already stays as it is, anything else at the
// path is replaced atomically.
void placeCoreCopy(const std::filesystem::path& copy, std::string_view core);

// Delivers the output that arrives on `readEnd` to `receive` on a reader
// thread, chunk by chunk, until end of file or until the returned reader
// goes.
std::unique_ptr<PipeReader> attachProcessLogReader(FileDescriptor readEnd, PipeReader::Receiver receive);

}  // namespace velmorandi
