// Launchd's stop of the service, and how it cuts short the waits on the
// queue. Launchd kills a daemon that has not exited ExitTimeOut after its
// SIGTERM, and a killed daemon leaves the core running as root, its routes,
// the DNS takeover and its journals, with nothing to come back and undo them
// after an unregister: the stop gives the network back first and ends well
// within that time, whatever runs.
#include "platform/error.hpp"
#include "service/record_lines.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

// How often a wait for the core looks whether the service stops.
constexpr std::chrono::milliseconds stopLookPeriod{25};

// Why protection goes at the service stop, whatever it is for, a fail-closed
// hold too. Launchd sends the same SIGTERM when the Mac shuts down, when the
// app unregisters the service (an uninstall) and when a reinstall replaces
// it, and the daemon cannot tell them apart. After an uninstall no daemon
// comes back to lift a hold, and the Mac stays offline for good; after a
// shutdown the next boot's daemon lays a fail-closed hold again before any
// app can let it go, and the Mac starts offline; a reinstall's app starts
// its core again, fail-closed if it was. Traffic held for a service that is
// going away protects nobody.
constexpr std::string_view releasedAtServiceStop =
    "the service stops: nobody would be left to let protection go, nor a fail-closed hold";

long long wholeMilliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

void Runtime::stopService() {
    // Seen by the wait that runs now, if any, at its next look.
    serviceStopping = true;
    queue.finish([this] { endService(); });
}

void Runtime::endService() {
    const TimePoint began = seams.now();
    note(lines::serviceStops, {{"protection", stateName(lifecycle.state())},
                               {"core_running", coreRunning()},
                               {"grace_ms", serviceStopGrace.count()}});
    // No more of the core's output is delivered. The network goes first:
    // should launchd kill the daemon all the same, the Mac is online with its
    // own DNS servers. The core's routes carry its traffic meanwhile.
    if (logPipe) logPipe->discard();
    giveBackNetwork(releasedAtServiceStop);
    const pid_t pid = process ? process->processIdentifier() : 0;
    if (endCore(serviceStopGrace))
        note(lines::coreKilled, {{"pid", pid}, {"grace_ms", serviceStopGrace.count()}});
    note(lines::serviceStopped, {{"took_ms", wholeMilliseconds(seams.now() - began)}});
    record.flush();
}

bool Runtime::coreExitedWithin(std::chrono::milliseconds grace) {
    // Counted by what each wait was given, not read from a clock: a real
    // core's waits pass on the kernel's time, which a test's clock does not
    // follow, and each ends no sooner than it was given.
    std::chrono::milliseconds waited{0};
    for (;;) {
        const auto allowed = serviceStopping ? std::min(grace, serviceStopGrace) : grace;
        if (waited >= allowed) {
            if (allowed < grace)
                note(lines::waitCutShort, {{"wait", "the core's exit"}, {"waited_ms", waited.count()}});
            return false;
        }
        const auto slice = std::min(allowed - waited, stopLookPeriod);
        if (process->waitForExit(slice)) return true;
        waited += slice;
    }
}

bool Runtime::pause(std::chrono::milliseconds duration, std::string_view wait) {
    if (serviceStopping) {
        note(lines::waitCutShort, {{"wait", wait}});
        return false;
    }
    seams.sleep(duration);
    return true;
}

}  // namespace velmorandi
