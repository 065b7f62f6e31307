#include "service/protection_lifecycle.hpp"

#include <limits>

#include "common/error_meanings.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/limits.hpp"
#include "service/record_lines.hpp"

namespace velmorandi {
namespace {

using State = ProtectionLifecycle::State;

// What switch-protection.json holds.
struct Recorded {
    State state = State::none;
    std::optional<uid_t> owner;
    bool failClosed = false;
    std::string boot;
    std::optional<std::int64_t> heldSince;  // seconds since 1970
};

std::optional<State> stateNamed(std::string_view name) {
    for (const State state : {State::armed, State::forSwitch, State::held})
        if (stateName(state) == name) return state;
    return std::nullopt;
}

// Nothing when the file is not ours to believe: the routes' journal is then
// kept as protection for a switch of nobody's.
std::optional<Recorded> readRecorded(const std::filesystem::path& path) {
    const auto contents = readRegularFileNoFollow(path, maxJournalBytes);
    if (!contents) return std::nullopt;
    Json object;
    try {
        object = readJSON(contents->bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    Recorded recorded;
    const auto state = object.find("state");
    if (state == object.end() || !state->is_string()) return std::nullopt;
    const auto named = stateNamed(state->get<std::string>());
    if (!named) return std::nullopt;
    recorded.state = *named;
    if (const auto owner = object.find("owner"); owner != object.end()) {
        if (!owner->is_number_unsigned() || owner->get<std::uint64_t>() > std::numeric_limits<uid_t>::max())
            return std::nullopt;
        recorded.owner = static_cast<uid_t>(owner->get<std::uint64_t>());
    }
    const auto failClosed = object.find("failClosed");
    if (failClosed == object.end() || !failClosed->is_boolean()) return std::nullopt;
    recorded.failClosed = failClosed->get<bool>();
    const auto boot = object.find("boot");
    if (boot == object.end() || !boot->is_string()) return std::nullopt;
    recorded.boot = boot->get<std::string>();
    if (const auto since = object.find("heldSince"); since != object.end()) {
        if (!since->is_number_integer()) return std::nullopt;
        recorded.heldSince = since->get<std::int64_t>();
    }
    return recorded;
}

std::int64_t secondsSinceEpoch(ProtectionLifecycle::Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

std::string prefixList(const std::vector<std::string>& prefixes) {
    std::string list;
    for (const auto& prefix : prefixes) list += (list.empty() ? "" : ",") + prefix;
    return list;
}

}  // namespace

std::string_view stateName(State state) {
    switch (state) {
        case State::none:
            return "none";
        case State::armed:
            return "armed";
        case State::forSwitch:
            return "switch";
        case State::held:
            return "held";
    }
    return "none";
}

ProtectionLifecycle::ProtectionLifecycle(TransitionRoutes& routes, std::filesystem::path journal, std::string boot,
                                         std::function<Clock::time_point()> now, Note note)
    : routes_(routes),
      journal_(std::move(journal)),
      boot_(std::move(boot)),
      now_(std::move(now)),
      note_(std::move(note)) {}

void ProtectionLifecycle::write() {
    Json object{{"state", stateName(state_)}, {"failClosed", failClosedCore_}, {"boot", boot_}};
    if (owner_) object["owner"] = *owner_;
    if (heldSince_) object["heldSince"] = secondsSinceEpoch(*heldSince_);
    const auto text = writeJSON(object, SlashEscaping::plain);
    if (!text) throw Error(std::string(cocoaErrorDomain), 512);
    // Each write is flushed to the disk; one that would change nothing is
    // left out.
    if (written_ == *text && itemExists(journal_)) return;
    createDirectories(journal_.parent_path(), 0700);
    replaceFileAtomically(journal_, *text);
    setPermissions(journal_, 0600);
    written_ = *text;
}

// The journal follows a change that needs no route command. One that cannot
// be written costs the change nothing: the routes' journal still holds the
// protection, and the next change writes it again.
void ProtectionLifecycle::persist() {
    try {
        if (state_ == State::none) {
            if (itemExists(journal_)) removeItem(journal_);
            written_.clear();
        } else {
            write();
        }
    } catch (const Error& error) {
        note_(lines::ownerNotRecorded, {{"state", stateName(state_)}, {"outcome", error.text}});
    }
}

void ProtectionLifecycle::enter(State state) {
    state_ = state;
    if (state != State::held) heldSince_.reset();
    if (state == State::none) {
        owner_.reset();
        failClosedCore_ = false;
        relayOwed_ = false;
    }
}

std::optional<Error> ProtectionLifecycle::makeWhole(std::string_view why, bool everyPrefix) {
    TransitionRoutes::Laying laying;
    try {
        laying = everyPrefix ? routes_.complete() : routes_.layMissing();
    } catch (const Error& error) {
        laying.failure = error;
    }
    if (!laying.laid.empty()) note_(lines::blackholesRelaid, {{"prefixes", prefixList(laying.laid)}, {"why", why}});
    if (!laying.failure) {
        relayOwed_ = false;
        return std::nullopt;
    }
    if (!relayOwed_) note_(lines::blackholesNotRelaid, {{"why", why}, {"outcome", laying.failure->text}, {"code", laying.failure->code}});
    relayOwed_ = true;
    return laying.failure;
}

ProtectionLifecycle::Found ProtectionLifecycle::recover() {
    const auto recorded = readRecorded(journal_);
    if (!routes_.active()) {
        // What a crash between the two journals' removals leaves.
        persist();
        return Found::nothing;
    }
    // No core runs yet: whatever was fail-closed is decided below.
    failClosedCore_ = false;
    if (recorded) owner_ = recorded->owner;
    if (routes_.heldPrefixes().empty()) {
        // Nothing can be begun or released until the journal is repaired.
        enter(State::forSwitch);
        return Found::unreadable;
    }
    if (!recorded) {
        // Whose and why are unknown (a journal of an earlier version):
        // kept as a switch, which a request ends.
        enter(State::forSwitch);
        persist();
        makeWhole("protection found at start-up", false);
        return Found::kept;
    }
    // An unknown boot on either side cannot tell a reboot from a relaunch:
    // the routes are then believed, and laid again where they are missing.
    const bool rebooted = !boot_.empty() && !recorded->boot.empty() && recorded->boot != boot_;
    const auto since =
        recorded->heldSince
            ? std::optional<Clock::time_point>(Clock::time_point(std::chrono::seconds(*recorded->heldSince)))
            : std::nullopt;
    const bool failClosed = recorded->state == State::armed || recorded->state == State::held || recorded->failClosed;
    if (rebooted && !failClosed) {
        // Nobody may come to finish the switch, and a Mac left offline after
        // a restart is the worse fault.
        note_(lines::protectionReleasedAfterRestart, {{"routes", routes_.heldPrefixes().size()}});
        try {
            release("the Mac restarted during a switch");
        } catch (const Error&) {
            // Kept: a request ends it, as any protection that cannot be released.
            enter(State::forSwitch);
            persist();
            return Found::kept;
        }
        return Found::releasedAfterReboot;
    }
    // A fail-closed core is gone, whether the relaunch stopped it (the
    // leftover core goes first) or the reboot did: an end that no request
    // asked for, held as any other. A switch of a plain core stays a switch.
    if (failClosed) {
        enter(State::held);
        heldSince_ = recorded->state == State::held && since ? since : now_();
    } else {
        enter(State::forSwitch);
    }
    persist();
    // A switch found half released is not widened again; a hold is whole.
    makeWhole(rebooted ? "a fail-closed hold from before a restart of the Mac" : "protection found at start-up",
              state_ == State::held);
    return rebooted ? Found::heldAfterReboot : Found::kept;
}

void ProtectionLifecycle::arm(uid_t owner) {
    if (state_ != State::none) {
        // A switch or a hold is in force, and the new core takes it over:
        // all four must lie under it, however much of them a crash left.
        if (auto failure = makeWhole("a fail-closed core is launched", true)) throw std::move(*failure);
        return;
    }
    owner_ = owner;
    failClosedCore_ = true;
    try {
        state_ = State::armed;
        write();
        routes_.begin();
    } catch (const Error& error) {
        // What begin left journaled is relied on; with nothing journaled
        // the core runs unprotected, and its end tries once more.
        if (routes_.active()) {
            relayOwed_ = true;
        } else {
            state_ = State::none;
            persist();
        }
        note_(lines::notArmed, {{"outcome", error.text}, {"code", error.code}});
        throw;
    }
    note_(lines::armed, {});
}

void ProtectionLifecycle::beginSwitch(uid_t owner, std::string_view why) {
    const bool before = routes_.active();
    const State was = state_;
    const auto ownerWas = owner_;
    owner_ = owner;
    try {
        if (state_ != State::held) state_ = State::forSwitch;
        write();
        routes_.begin();
    } catch (const Error& error) {
        note_(lines::protectionNotBegun,
              {{"why", why}, {"outcome", error.text}, {"meaning", errorMeaning(error.text).value_or("")}, {"code", error.code}});
        // What stays journaled stays relied on, as what it was for; the
        // running core stays as it was.
        if (!routes_.active()) {
            state_ = State::none;
            owner_ = ownerWas;
        } else {
            state_ = was == State::none ? State::forSwitch : was;
            owner_ = ownerWas ? ownerWas : owner_;
        }
        persist();
        throw;
    }
    if (!before) note_(lines::protectionBegun, {{"why", why}});
}

void ProtectionLifecycle::launched(uid_t owner, bool failClosed) {
    owner_ = owner;
    failClosedCore_ = failClosed;
    if (state_ == State::held) {
        enter(State::forSwitch);
        note_(lines::holdGivesWay, {});
    }
    if (state_ != State::none) persist();
}

void ProtectionLifecycle::stopped() {
    failClosedCore_ = false;
    if (state_ == State::armed) {
        try {
            release("the fail-closed core was stopped on purpose: its blackholes held no switch");
        } catch (const Error&) {
            // They stay in force, as protection for a switch that a request ends.
        }
        return;
    }
    if (state_ != State::none) persist();
}

ProtectionLifecycle::Hold ProtectionLifecycle::coreEnded() {
    if (!std::exchange(failClosedCore_, false)) return {};
    if (state_ == State::none) {
        // Its blackholes could not be laid when it started: one more try.
        try {
            state_ = State::held;
            heldSince_ = now_();
            write();
            routes_.begin();
        } catch (const Error& error) {
            if (!routes_.active()) {
                enter(State::none);
                persist();
                note_(lines::notHeld, {{"outcome", error.text}, {"code", error.code}});
                return {false, error};
            }
            relayOwed_ = true;
            return {true, error};
        }
        return {true, std::nullopt};
    }
    enter(State::held);
    heldSince_ = now_();
    persist();
    // Its routes went with it: the blackholes alone hold now, so whatever
    // of them is missing must be laid again at once.
    return {true, makeWhole("a fail-closed core ended", true)};
}

void ProtectionLifecycle::finishSwitch(std::string_view why, const std::set<std::string>& shownOurs) {
    if (!failClosedCore_) {
        release(why, shownOurs);
        return;
    }
    if (state_ == State::none) {
        // Its blackholes could not be laid when it started; it runs as it did.
        try {
            arm(*owner_);
        } catch (const Error&) {
        }
        return;
    }
    // A fail-closed core that took over keeps the blackholes under its
    // routes, all of them.
    routes_.begin();
    relayOwed_ = false;
    if (state_ != State::armed) note_(lines::armKept, {{"why", why}});
    state_ = State::armed;
    heldSince_.reset();
    persist();
}

void ProtectionLifecycle::release(std::string_view why, const std::set<std::string>& shownOurs) {
    const bool before = routes_.active();
    try {
        routes_.end(shownOurs);
    } catch (const Error& error) {
        note_(lines::protectionNotEnded,
              {{"why", why}, {"outcome", error.text}, {"meaning", errorMeaning(error.text).value_or("")}, {"code", error.code}});
        // What remains holds traffic, with no core over it.
        if (state_ == State::armed) {
            state_ = State::forSwitch;
            persist();
        }
        throw;
    }
    if (before) note_(lines::protectionEnded, {{"why", why}});
    enter(State::none);
    persist();
}

void ProtectionLifecycle::retry() {
    if (relayOwed_ && state_ != State::none)
        makeWhole("the last look left blackholes missing", state_ != State::forSwitch || failClosedCore_);
}

bool ProtectionLifecycle::whole() const {
    return state_ != State::none && routes_.whole();
}

std::optional<std::chrono::seconds> ProtectionLifecycle::heldFor() const {
    if (state_ != State::held || !heldSince_) return std::nullopt;
    return std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(now_() - *heldSince_));
}

}  // namespace velmorandi
