#include "platform/error.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

// A line in the core's log, where "startup-error" finds it.
std::string failureLine(std::string_view what, const Error& error) {
    return "velmorandi-tun-helper: error: " + std::string(what) + ": " + error.domain + "\n";
}

}  // namespace

void Runtime::coreMayHaveEnded() {
    if (endLookPosted.exchange(true)) return;
    queue.async([this] {
        endLookPosted = false;
        holdIfCoreEnded();
    });
}

void Runtime::armProtection() {
    try {
        protection.begin();
        protectionArmed = true;
        note(LogLevel::info, "Laid the blackholes under the fail-closed core's routes");
    } catch (const Error& error) {
        log->append(failureLine("the blackholes for a fail-closed end could not be laid", error));
        note(LogLevel::error, "Could not lay the blackholes under the fail-closed core's routes: its end tries again",
             {{"outcome", error.domain}});
    }
}

// What "stop-for-switch" does, for a core that nobody stopped: traffic stays
// held, with the DNS takeover and the owner, until the application starts
// another core or lets the hold go. The core has ended, so its routes have
// gone, and with them everything but the blackholes laid under them.
void Runtime::holdIfCoreEnded() {
    if (!process || process->running()) return;
    noteCoreEnd(false);
    if (!failClosed) return;
    failClosed = false;  // one try: a hold that fails leaves the core to be cleaned up as any dead one
    const TimePoint ended = seams.now();
    try {
        protection.begin();
    } catch (const Error& error) {
        log->append(failureLine("traffic could not be held after the core ended", error));
        note(LogLevel::error, "Could not hold the traffic of the fail-closed core that ended",
             {{"outcome", error.domain}});
        return;
    }
    note(LogLevel::notice,
         "Holding all traffic: the fail-closed core ended without a request; a new start, finish-switch-local or "
         "stop lets it go",
         {{"owner", owner ? std::to_string(*owner) : std::string("none")}});
    // The core's last words, which tell why it ended, are still on their way.
    if (logPipe) logPipe->waitForEnd(deadCoreOutputWait);
    stop(false);
    protectionArmed = false;
    heldSince = ended;
}

}  // namespace velmorandi
