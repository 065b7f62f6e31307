// The requests that stop the core (stop, stop-for-switch, abort-start) and
// that end a switch (finish-switch, finish-switch-local).
#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

constexpr auto takeoverWait = std::chrono::seconds(3);
constexpr auto takeoverRetryPause = std::chrono::milliseconds(100);

}  // namespace

Json Runtime::handleStop(const Json&, uid_t) {
    stop(true);
    if (protection.active()) throw Error(protectionNotLifted, 1);
    return {{"ok", true}, {"running", false}};
}

Json Runtime::handleStopForSwitch(const Json&, uid_t uid) {
    if (tunEnabled) lifecycle.beginSwitch(uid, "stop-for-switch: a TUN core stops for a switch");
    stop(false);
    return {{"ok", true}, {"running", false}, {"switchProtection", lifecycle.holding() && lifecycle.whole()}};
}

Json Runtime::handleAbortStart(const Json&, uid_t) {
    // Blackholes that only lay under a fail-closed core go with it.
    stop(false);
    return {{"ok", true}, {"running", false}};
}

Json Runtime::handleFinishSwitch(const Json&, uid_t) {
    const Error notReady(newCoreNotReady, 1);
    if (!coreRunning()) throw notReady;
    // The tables that prove the takeover show the blackholes as well, which
    // are then released without a look-up each.
    std::set<std::string> blackholesShown;
    if (tunEnabled) {
        // Protection is lifted only once the new core has really taken over,
        // and the wait ends with the core: a dead one is held at once. The
        // service's stop ends it too, with protection kept: that stop lets
        // it go.
        const TimePoint deadline = seams.now() + takeoverWait;
        for (;;) {
            try {
                blackholesShown = verifiedTakeover().blackholesShown;
                break;
            } catch (const Error&) {
                if (!coreRunning()) {
                    holdIfCoreEnded();
                    throw notReady;
                }
                if (seams.now() >= deadline || !pause(takeoverRetryPause, "finish-switch's wait for the takeover"))
                    throw;
            }
        }
    }
    // A fail-closed core keeps the blackholes under its routes.
    lifecycle.finishSwitch("finish-switch: the new core took over", blackholesShown);
    if (!tunEnabled) dns.restore();
    return {{"ok", true}, {"running", true}};
}

Json Runtime::handleFinishSwitchLocal(const Json&, uid_t) {
    if (process) throw Error(coreStillRunning, 1);
    lifecycle.release("finish-switch-local: the switch went to a core outside the service");
    dns.restore();
    owner.reset();
    return {{"ok", true}};
}

}  // namespace velmorandi
