#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "platform/log/system_log.hpp"
#include "service/record.hpp"

namespace velmorandi {

// Why switch protection is in force, whose it is, and what lets it go: the
// one place where the daemon decides about its blackholes.
//
//   none       no blackhole of ours
//   armed      the blackholes lie under a running fail-closed core's routes,
//              ready for its end; nothing is held yet
//   forSwitch  traffic is held while one core replaces another
//   held       traffic is held since a fail-closed core ended on its own
//
// Beside the routes' own journal (switch-routes.json, which stays as it
// is), switch-protection.json records the state, its owner, whether the
// core that is to take over is fail-closed, and the boot on which the routes
// were laid. It is written before the routes change and removed after they
// are gone, so a relaunched daemon knows whose protection it finds and why,
// and tells a crash of its own (the routes are still in the kernel) from a
// reboot (they are gone, the files are not).
//
// Whenever the daemon relies on protection (found at start-up, armed, begun,
// holding), the kernel holds every route the journal lists: what is missing
// is laid again, and what cannot be is tried again by the next tick. A hold
// and protection for a switch are let go only by release (a request of the
// owner, or launchd's stop) and finishSwitch; the watchdog and a heartbeat
// never do.
//
// Used from the daemon's serial queue only.
class ProtectionLifecycle {
public:
    enum class State { none, armed, forSwitch, held };
    using Clock = std::chrono::system_clock;
    // A line of the daemon's record.
    using Note = std::function<void(const RecordLine&, std::initializer_list<LogFact>)>;

    // Reads nothing yet: recover() does, once the core an earlier run left
    // has been stopped.
    ProtectionLifecycle(TransitionRoutes& routes, std::filesystem::path journal, std::string boot,
                        std::function<Clock::time_point()> now, Note note);

    // What start-up found, and made of it.
    enum class Found {
        nothing,             // no protection in force
        unreadable,          // a routes journal that cannot be trusted: in force, nothing begun or released
        kept,                // protection of this boot, kept as it was (an armed core's becomes a hold)
        heldAfterReboot,     // a fail-closed hold from before a reboot, laid again
        releasedAfterReboot  // a switch from before a reboot, released: no app may come to finish it
    };
    Found recover();

    // Lays the blackholes before a fail-closed core is launched, unless a
    // switch or a hold is in force already (the new core takes that over).
    // A failure is raised once recorded; the core may run all the same.
    void arm(uid_t owner);
    // Holds traffic for a switch, from before the running TUN core stops;
    // a hold stays a hold. Raises what begin raises.
    void beginSwitch(uid_t owner, std::string_view why);
    // A core was launched: a hold gives way to a switch, which its
    // finishSwitch ends.
    void launched(uid_t owner, bool failClosed);
    // The daemon stopped the core on purpose: blackholes that only lay
    // under it go, a switch remains one.
    void stopped();
    // The running core ended on its own. A fail-closed one is held, however
    // much of its protection the kernel still has; `failure` tells what
    // could not be laid again (held) or why nothing could be held.
    struct Hold {
        bool held = false;
        std::optional<Error> failure;
    };
    Hold coreEnded();
    // The new core has taken over: protection ends, or stays under it when
    // it is fail-closed. `shownOurs`: the protection routes that the tables
    // which proved the takeover show as ours (TransitionRoutes::end). Raises
    // what end or begin raises.
    void finishSwitch(std::string_view why, const std::set<std::string>& shownOurs = {});
    // Ends protection whatever it is for. Raises what end raises; then
    // protection stays in force.
    void release(std::string_view why, const std::set<std::string>& shownOurs = {});
    // On a tick: lays again what a failed look left missing.
    void retry();

    State state() const { return state_; }
    // Whose protection it is; after a relaunch, the journal's.
    std::optional<uid_t> owner() const { return owner_; }
    // Held for a switch or after a death: a stop of the core keeps it.
    bool holding() const { return state_ == State::forSwitch || state_ == State::held; }
    // The running core, or the one that is to take over, is fail-closed.
    bool failClosedCore() const { return failClosedCore_; }
    // Whether the kernel holds all four blackholes as ours; none are looked
    // up when nothing is in force.
    bool whole() const;
    // How long a hold has lasted.
    std::optional<std::chrono::seconds> heldFor() const;

private:
    // Lays what the kernel lacks of what the journal lists or, with
    // `everyPrefix` (a hold, a fail-closed core), of all four.
    std::optional<Error> makeWhole(std::string_view why, bool everyPrefix);
    void persist();
    void write();
    void enter(State state);

    TransitionRoutes& routes_;
    std::filesystem::path journal_;
    std::string boot_;
    std::function<Clock::time_point()> now_;
    Note note_;

    State state_ = State::none;
    std::optional<uid_t> owner_;
    bool failClosedCore_ = false;
    std::optional<Clock::time_point> heldSince_;
    bool relayOwed_ = false;
    std::string written_;  // what the journal holds, as this object last wrote it
};

std::string_view stateName(ProtectionLifecycle::State state);

}  // namespace velmorandi
