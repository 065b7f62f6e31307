#include "platform/error.hpp"
#include "service/record_lines.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

// A line in the core's log, where "startup-error" finds it.
std::string failureLine(std::string_view what, const Error& error) {
    return "velmorandi-tun-helper: error: " + std::string(what) + ": " + error.text + "\n";
}

}  // namespace

void Runtime::coreMayHaveEnded() {
    if (endLookPosted.exchange(true)) return;
    queue.async([this] {
        endLookPosted = false;
        holdIfCoreEnded();
    });
}

void Runtime::armBeforeLaunch(uid_t uid) {
    try {
        lifecycle.arm(uid);
    } catch (const Error& error) {
        // The core runs all the same; its end tries once more.
        log->append(failureLine("the blackholes for a fail-closed end could not be laid", error));
    }
}

// What "stop-for-switch" does, for a core that nobody stopped: traffic stays
// held, with the DNS takeover and the owner, until the owner starts another
// core or lets the hold go. The core has ended, so its routes have gone, and
// with them everything but the blackholes laid under them.
void Runtime::holdIfCoreEnded() {
    if (!process || process->running()) return;
    noteCoreEnd(false);
    const ProtectionLifecycle::Hold hold = lifecycle.coreEnded();
    if (hold.failure)
        log->append(failureLine(hold.held ? "traffic is held, but not every blackhole could be laid again: the "
                                            "next tick tries again"
                                          : "traffic could not be held after the core ended",
                                *hold.failure));
    if (!hold.held) return;
    note(lines::holding, {{"owner", owner ? std::to_string(*owner) : std::string("none")}, {"whole", !hold.failure}});
    // The core's last words, which tell why it ended, are still on their way.
    if (logPipe) logPipe->waitForEnd(deadCoreOutputWait);
    stop(false);
}

}  // namespace velmorandi
