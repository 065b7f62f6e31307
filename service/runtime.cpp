#include "service/runtime.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/identities.hpp"
#include "platform/error.hpp"
#include "platform/system/system_configuration.hpp"
#include "service/record_lines.hpp"

namespace velmorandi {

Runtime::Seams Runtime::Seams::system(std::filesystem::path executablePath) {
    Seams seams;
    seams.stateDirectory = serviceStateDirectory();
    seams.executablePath = std::move(executablePath);
    seams.launchCore = launchCoreProcess;
    seams.routeCommand = TransitionRoutes::run;
    seams.dnsCommand = [](const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
        return runChild(executable, arguments, {.input = ChildInput::nullDevice, .output = ChildOutput::joined});
    };
    seams.dynamicStoreValue = [](std::string_view key) { return DynamicStore(dnsClientName).copyValue(key); };
    seams.preferencesValue = [](std::string_view key) { return Preferences(dnsClientName).getValue(key); };
    seams.netstat = [](const std::vector<std::string>& arguments) {
        return runChild(
            "/usr/sbin/netstat", arguments,
            {.input = ChildInput::inherited, .output = ChildOutput::errorsDiscarded, .outputLimit = maxNetstatOutput});
    };
    seams.homeDirectory = [](uid_t uid) -> std::optional<std::string> {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
            return std::nullopt;
        return std::string(found->pw_dir ? found->pw_dir : "");
    };
    seams.now = [] { return std::chrono::steady_clock::now(); };
    seams.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    seams.systemLog = [log = std::make_shared<SystemLog>(std::string(systemLogIdent))](
                          LogLevel level, std::string_view line) { log->write(level, line); };
    return seams;
}

Runtime::Runtime(Seams givenSeams)
    : seams(std::move(givenSeams)),
      protection(seams.stateDirectory / "switch-routes.json", seams.routeCommand),
      dns(seams.stateDirectory / "dns-recovery.json", seams.dnsCommand, seams.dynamicStoreValue,
          seams.preferencesValue) {
    dns.observe = [this](const DNSChange& change) { noteDNSChange(change); };
    recoverAtStartUp();
    if (seams.watchdog) queue.scheduleRepeating(watchdogPeriod, watchdogPeriod, [this] { watchdogTick(); });
}

Runtime::~Runtime() = default;

bool Runtime::coreRunning() {
    return process && process->running();
}

void Runtime::watchdogTick() {
    // What a flood held back of the record is told once its window is over.
    record.flush();
    // A core that ended before the tick is held before the tick looks, and a
    // hold that could not be laid whole is laid again.
    holdIfCoreEnded();
    lifecycle.retry();
    // The Mac may be back in a location it left while taken over, with or
    // without a core, and whatever protection does: the takeover kept aside
    // belongs to no switch in progress.
    dns.giveBackKeptAside();
    const bool expired = !heartbeat || seams.now() - *heartbeat > heartbeatTimeout;
    if (expired) {
        if (process || owner) {
            const auto age =
                heartbeat ? std::chrono::duration_cast<std::chrono::seconds>(seams.now() - *heartbeat).count() : -1;
            note(lines::watchdogStop, {{"heartbeat_age_s", age}, {"protection_kept", lifecycle.holding()}});
        }
        stop(!lifecycle.holding());
        return;
    }
    // The Mac may have moved to another network since the takeover; its new
    // primary service would keep the servers that network gave it.
    if (!tunEnabled || !coreRunning()) return;
    try {
        if (dns.followPrimaryService(dnsMoveOwed)) dnsMoveOwed = false;
    } catch (const Error& error) {
        // Told when the move first fails, not at every tick the failure lasts.
        if (!dnsMoveOwed)
            noteIgnored(lines::dnsNotMoved, error);
        dnsMoveOwed = true;
    }
}

void Runtime::stop(bool releaseProtection) {
    endCore(terminationGrace);
    if (!releaseProtection) {
        lifecycle.stopped();
        return;
    }
    giveBackNetwork("the connection stops");
}

bool Runtime::endCore(std::chrono::milliseconds grace) {
    // No further output of the core is delivered, but the pipe stays open
    // and drained until the core and all it started are gone: a core that
    // writes while it shuts down must not die of a closed pipe.
    if (logPipe) logPipe->discard();
    const bool running = coreRunning();
    bool killed = false;
    if (running) {
        process->signal(SIGTERM);
        killed = !coreExitedWithin(grace);
        if (killed) process->kill();
    }
    noteCoreEnd(running);
    process.reset();
    logPipe.reset();
    tunEnabled = false;
    tunIPv6 = false;
    dnsMoveOwed = false;
    return killed;
}

void Runtime::giveBackNetwork(std::string_view why) {
    try {
        lifecycle.release(why);
    } catch (const Error&) {
        // Protection stays in force; the journal keeps what remains.
    }
    if (protection.active()) return;
    owner.reset();
    try {
        dns.restore();
    } catch (const Error& error) {
        noteIgnored(lines::dnsNotRestoredByStop, error);
    }
}

}  // namespace velmorandi
