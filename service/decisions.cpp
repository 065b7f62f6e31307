// What the daemon writes in its record, and the recovery at start-up that
// it records. The lines never hold a configuration, a request's body or the
// core's output: only what the daemon decided, about whom, and why.
#include <algorithm>

#include "common/error_meanings.hpp"
#include "common/identities.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

// The actions whose success changes the service's state; the others are
// recorded only when they fail.
constexpr std::string_view changingActions[] = {
    "start", "stop", "stop-for-switch", "abort-start", "finish-switch", "finish-switch-local", "set-tun-dns"};

// An action by its name as the protocol knows it; anything else a client
// sent is not repeated.
std::string_view knownAction(std::string_view action, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), action) != names.end() ? action : "(unknown)";
}

long long milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

void Runtime::note(LogLevel level, std::string_view text, std::initializer_list<LogFact> facts) {
    if (requestUser && !record.admits(*requestUser, "records of requests")) return;
    record.note(level, text, facts);
}

void Runtime::noteRequest(std::string_view action, uid_t uid, const std::optional<Error>& failure,
                          std::chrono::steady_clock::duration took) {
    const bool changing =
        std::find(std::begin(changingActions), std::end(changingActions), action) != std::end(changingActions);
    if (!failure && !changing) return;
    const std::string_view name =
        knownAction(action, {"ping", "logs", "startup-error", "heartbeat", "stop", "stop-for-switch", "abort-start",
                             "finish-switch", "finish-switch-local", "tun-device", "set-tun-dns", "start"});
    if (!failure) {
        note(LogLevel::notice, "Request " + std::string(name) + " done",
             {{"action", name}, {"uid", uid}, {"outcome", "ok"}, {"duration_ms", milliseconds(took)}});
        return;
    }
    note(LogLevel::error, "Request " + std::string(name) + " failed",
         {{"action", name},
          {"uid", uid},
          {"outcome", failure->text},
          {"meaning", errorMeaning(failure->text).value_or("a failure of the platform")},
          {"duration_ms", milliseconds(took)}});
}

void Runtime::noteCoreEnd(bool requested) {
    if (!process || coreEndRecorded) return;
    coreEndRecorded = true;
    const auto status = process->terminationStatus();
    std::string ending = "unknown";
    if (status) ending = (process->endedBySignal() ? "signal " : "exit ") + std::to_string(*status);
    const auto ran = std::chrono::duration_cast<std::chrono::duration<double>>(seams.now() - coreLaunched).count();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", ran);
    note(requested ? LogLevel::notice : LogLevel::error,
         requested ? "The core ended: the service stopped it" : "The core ended on its own",
         {{"pid", process->processIdentifier()}, {"status", ending}, {"ran_s", seconds}, {"requested", requested}});
}

void Runtime::noteDNSChange(const DNSChange& change) {
    switch (change.kind) {
        case DNSChange::Kind::tookOver:
            note(LogLevel::notice, "Took over the DNS servers of the primary network service",
                 {{"service", change.service}});
            return;
        case DNSChange::Kind::restored:
            note(LogLevel::notice, "Gave the network service its own DNS servers back", {{"service", change.service}});
            return;
        case DNSChange::Kind::leftAsChanged:
            note(LogLevel::notice,
                 "Left the DNS servers of the network service as they are: they were changed since the takeover",
                 {{"service", change.service}});
            return;
        case DNSChange::Kind::dropped:
            note(LogLevel::notice,
                 "Dropped the record of a DNS takeover: its network service no longer exists, nothing to give back",
                 {{"service", change.service}});
            return;
        case DNSChange::Kind::renamed:
            note(LogLevel::info, "The network service taken over was renamed: its DNS record follows it",
                 {{"service", change.service}});
            return;
    }
}

void Runtime::recoverAtStartUp() {
    // A daemon that was killed leaves its core running in a group of its own,
    // which launchd does not touch; that core and what it started go first.
    for (const auto& [engine, digest] : corePins())
        if (const std::size_t stopped = stopProcessesRunning(seams.stateDirectory / engine, terminationGrace))
            note(LogLevel::notice, "Stopped a core that an earlier run left running",
                 {{"engine", engine}, {"processes", stopped}});

    // A DNS journal of an earlier version knows its service by name alone:
    // tied to the service's identifier while the name still tells, it
    // follows a later rename.
    try {
        if (dns.identifyService())
            note(LogLevel::info, "Tied the record of the DNS takeover to its network service's identifier");
    } catch (const Error& error) {
        // Known by its name, as before.
        note(LogLevel::error, "Could not tie the record of the DNS takeover to its network service's identifier",
             {{"outcome", error.text}});
    }

    switch (lifecycle.recover()) {
        case ProtectionLifecycle::Found::nothing:
            note(LogLevel::info, "Found no switch protection in force");
            break;
        case ProtectionLifecycle::Found::unreadable:
            note(LogLevel::error,
                 "Found the switch-protection journal unreadable: protection stays in force, and nothing is begun or "
                 "released until it is repaired",
                 {{"journal", protection.journal.string()}});
            break;
        case ProtectionLifecycle::Found::kept:
            note(LogLevel::notice,
                 lifecycle.state() == ProtectionLifecycle::State::held
                     ? "Found a fail-closed hold from an earlier run: it stays until its owner lets it go"
                     : "Found switch protection in force from an earlier run: it stays until a request ends it",
                 {{"routes", protection.heldPrefixes().size()}});
            break;
        case ProtectionLifecycle::Found::heldAfterReboot:
            note(LogLevel::notice,
                 "Found a fail-closed hold from before a restart of the Mac: its blackholes are laid again, and it "
                 "stays until its owner lets it go",
                 {{"routes", protection.heldPrefixes().size()}});
            break;
        case ProtectionLifecycle::Found::releasedAfterReboot:
            break;
    }
    // The protection's owner is the owner still: nobody else may lift it or
    // take the service meanwhile.
    if (const auto journaled = lifecycle.owner(); journaled && protection.active()) {
        owner = *journaled;
        note(LogLevel::notice, "Serving only the owner of the switch protection until it is let go",
             {{"uid", *journaled}});
    }

    // A DNS takeover left by an earlier run is undone, unless protection is
    // still in force: then the switch it belongs to is not over yet.
    const bool recorded = itemExists(dns.journal);
    if (!recorded) {
        note(LogLevel::info, "Found no DNS takeover to give back");
    } else if (protection.active()) {
        note(LogLevel::notice, "Kept the DNS takeover of an earlier run: switch protection is in force");
    } else {
        try {
            dns.restore();
        } catch (const Error& error) {
            // Retried by every later stop that releases protection.
            note(LogLevel::error,
                 "Could not give back the DNS takeover of an earlier run: its record stays for the next stop",
                 {{"outcome", error.text}, {"meaning", errorMeaning(error.text).value_or("")}});
        }
    }
}

}  // namespace velmorandi
