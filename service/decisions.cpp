// What the daemon writes in its record, and the recovery at start-up that
// it records. The lines never hold a configuration, a request's body or the
// core's output: only what the daemon decided, about whom, and why.
#include <signal.h>

#include <utility>

#include "common/error_meanings.hpp"
#include "common/identities.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "service/record_lines.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

long long milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Signals that a process gets for a fault of its own: a bad access, a bad
// instruction, an abort. Any other that ends the core came from elsewhere,
// since the service sends none without a request.
bool ownFault(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGTRAP:
        case SIGSYS:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool Runtime::admitted(const RecordLine& line) {
    if (!requestUser) return true;
    // The owner's decisions are kept: nobody but her can make one while she
    // owns the service, and a user whose request makes one when nobody owns
    // it becomes the owner by it.
    const bool ofOwner = owner.is(*requestUser);
    if (line.forOwner == ForOwner::kept && (ofOwner || !owner)) {
        requestDecided = true;
        return true;
    }
    return record.admits(*requestUser, "records of requests", ofOwner);
}

void Runtime::note(const RecordLine& line, std::initializer_list<LogFact> facts) {
    if (admitted(line)) record.note(line, facts);
}

void Runtime::note(const RecordLine& line, std::string_view action, std::initializer_list<LogFact> facts) {
    if (admitted(line)) record.note(line, action, facts);
}

void Runtime::noteRequest(const Action* action, uid_t uid, const std::optional<Error>& failure,
                          std::chrono::steady_clock::duration took) {
    if (!failure && action->effect == Effect::readsState) return;  // only a known action succeeds
    // A name the protocol does not know is not repeated: a client made it up.
    const std::string_view name = action ? action->name : "(unknown)";
    if (!failure) {
        // The request that made a decision is kept with it; one that
        // changed nothing is budgeted.
        RecordLine done = lines::requestDone;
        if (requestDecided) done.forOwner = ForOwner::kept;
        note(done, name, {{"action", name}, {"uid", uid}, {"outcome", "ok"}, {"duration_ms", milliseconds(took)}});
        return;
    }
    note(lines::requestFailed, name,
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
    // Who ended it: the service, the core itself (an exit, or a fault of its
    // own), or a signal from elsewhere.
    const bool signalledFromElsewhere = !requested && status && process->endedBySignal() && !ownFault(*status);
    note(requested                ? lines::coreStopped
         : signalledFromElsewhere ? lines::coreEndedBySignal
                                  : lines::coreEnded,
         {{"pid", process->processIdentifier()}, {"status", ending}, {"ran_s", seconds}, {"requested", requested}});
}

void Runtime::noteDNSChange(const DNSChange& change) {
    switch (change.kind) {
        case DNSChange::Kind::tookOver:
            note(lines::dnsTakenOver, {{"service", change.service}});
            return;
        case DNSChange::Kind::restored:
            note(lines::dnsRestored, {{"service", change.service}});
            return;
        case DNSChange::Kind::leftAsChanged:
            note(lines::dnsLeftAsChanged, {{"service", change.service}});
            return;
        case DNSChange::Kind::dropped:
            note(lines::dnsDropped, {{"service", change.service}});
            return;
        case DNSChange::Kind::renamed:
            note(lines::dnsFollowsRename, {{"service", change.service}});
            return;
        case DNSChange::Kind::keptAside:
            note(lines::dnsKeptAside, {{"service", change.service}, {"location", change.location}});
            return;
        case DNSChange::Kind::restoredOnReturn:
            keptAsideFailureTold = false;
            note(lines::dnsRestoredOnReturn, {{"service", change.service}, {"location", change.location}});
            return;
        case DNSChange::Kind::leftAsChangedOnReturn:
            keptAsideFailureTold = false;
            note(lines::dnsLeftAsChangedOnReturn, {{"service", change.service}, {"location", change.location}});
            return;
        case DNSChange::Kind::cacheNotFlushed:
            note(lines::dnsCachesNotFlushed,
                 {{"service", change.service}, {"outcome", change.failure->text}, {"code", change.failure->code}});
            return;
        case DNSChange::Kind::notRestoredAfterFailedTakeover:
            note(lines::dnsNotRestoredAfterFailedTakeover,
                 {{"service", change.service}, {"outcome", change.failure->text}, {"code", change.failure->code}});
            return;
        case DNSChange::Kind::notGivenBackOnReturn:
            if (std::exchange(keptAsideFailureTold, true)) return;
            note(lines::dnsNotGivenBackOnReturn, {{"service", change.service},
                                                  {"location", change.location},
                                                  {"outcome", change.failure->text},
                                                  {"code", change.failure->code}});
            return;
    }
}

void Runtime::noteIgnored(const RecordLine& line, const Error& failure) {
    note(line, {{"outcome", failure.text}, {"code", failure.code}});
}

void Runtime::recoverAtStartUp() {
    note(lines::serviceStarted);
    // A daemon that was killed leaves its core running in a group of its own,
    // which launchd does not touch; that core and what it started go first.
    for (const auto& [engine, digest] : corePins())
        if (const std::size_t stopped =
                stopProcessesRunning(seams.stateDirectory / engine, terminationGrace, seams.processTable))
            note(lines::staleCoreStopped, {{"engine", engine}, {"processes", stopped}});

    // A DNS journal of an earlier version knows its service by name alone:
    // tied to the service's identifier while the name still tells, it
    // follows a later rename.
    try {
        if (dns.identifyService()) note(lines::dnsRecordTied);
    } catch (const Error& error) {
        // Known by its name, as before.
        note(lines::dnsRecordNotTied, {{"outcome", error.text}});
    }

    switch (lifecycle.recover()) {
        case ProtectionLifecycle::Found::nothing:
            note(lines::noProtectionFound);
            break;
        case ProtectionLifecycle::Found::unreadable:
            note(lines::protectionJournalUnreadable, {{"journal", protection.journal.string()}});
            break;
        case ProtectionLifecycle::Found::kept:
            note(lifecycle.state() == ProtectionLifecycle::State::held ? lines::holdFound : lines::protectionFound,
                 {{"routes", protection.heldPrefixes().size()}});
            break;
        case ProtectionLifecycle::Found::heldAfterReboot:
            note(lines::holdFoundAfterRestart, {{"routes", protection.heldPrefixes().size()}});
            break;
        case ProtectionLifecycle::Found::releasedAfterReboot:
            break;
    }
    // The protection's owner is the owner still: nobody else may lift it or
    // take the service meanwhile.
    if (const auto journaled = lifecycle.owner(); journaled && protection.active()) {
        owner = *journaled;
        note(lines::servingOnlyOwner, {{"uid", *journaled}});
    }

    // A DNS takeover left by an earlier run is undone, unless protection is
    // still in force: then the switch it belongs to is not over yet.
    // One kept aside for another location is given back if that location
    // is current now, whatever protection does; restore does it first.
    const bool recorded = itemExists(dns.journal);
    if (!recorded) {
        note(lines::noDNSTakeoverFound);
        dns.giveBackKeptAside();
    } else if (protection.active()) {
        note(lines::earlierDNSTakeoverKept);
        dns.giveBackKeptAside();
    } else {
        try {
            dns.restore();
        } catch (const Error& error) {
            // Retried by every later stop that releases protection.
            note(lines::earlierDNSTakeoverNotRestored,
                 {{"outcome", error.text}, {"meaning", errorMeaning(error.text).value_or("")}, {"code", error.code}});
        }
    }
}

}  // namespace velmorandi
