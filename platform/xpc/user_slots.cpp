/*
 * Counts the slots each user holds and the overall total, under one mutex in a state shared by the
 * pool and every slot it gives out. Acquiring loops until the counts leave room, the caller gives
 * up or the deadline passes; a slot's release lowers both counts and wakes the waiters.
 */
#include "platform/xpc/user_slots.hpp"

#include <algorithm>
#include <utility>

namespace velmorandi {
namespace {

// How often a waiter looks whether it was abandoned, and whether the user
// the kept slot is for has changed: neither is told to the waiters.
constexpr std::chrono::milliseconds lookInterval{20};

}  // namespace

struct UserSlots::Slot::State {
    State(std::size_t perUser, std::size_t total, KeptFor keptFor)
        : perUser(perUser), total(total), keptFor(std::move(keptFor)) {}

    const std::size_t perUser;
    const std::size_t total;
    const KeptFor keptFor;
    std::mutex mutex;
    std::condition_variable released;
    std::map<uid_t, std::size_t> held;  // users who hold none have no entry
    std::size_t heldTotal = 0;

    // With the mutex held.
    std::size_t heldBy(uid_t uid) const {
        const auto found = held.find(uid);
        return found == held.end() ? 0 : found->second;
    }

    // Runs with the mutex held, so the callback must not acquire or release a slot of the same
    // pool. If it throws, nobody is favoured and every slot is open.
    std::optional<uid_t> favoured() const {
        try {
            return keptFor ? keptFor() : std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
    }

    // The user's own bound is tested first, so a user at that bound gets Shortage::user even when
    // all slots are taken.
    Shortage shortageFor(uid_t uid) const {
        if (heldBy(uid) >= perUser) return Shortage::user;
        if (heldTotal >= total) return Shortage::everyone;
        const auto kept = favoured();
        if (!kept || *kept == uid) return Shortage::none;
        // The others leave one slot for her, whether she holds one or not.
        const std::size_t others = heldTotal - heldBy(*kept);
        // With a total of 3 and two slots held by others, 2 + 1 >= 3 turns a third away; with one
        // held, 1 + 1 < 3 lets another in.
        return others + 1 >= total ? Shortage::everyone : Shortage::none;
    }
};

UserSlots::UserSlots(std::size_t perUser, std::size_t total, KeptFor keptFor)
    : state_(std::make_shared<Slot::State>(perUser, total, std::move(keptFor))) {}

UserSlots::Acquired UserSlots::acquire(uid_t uid, std::chrono::steady_clock::time_point deadline,
                                       const std::function<bool()>& abandoned) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
        const Shortage shortage = state_->shortageFor(uid);
        if (shortage == Shortage::none) break;
        // Asked with the mutex held, and only after a free slot was looked for, so a slot that is
        // open at once is granted even past the deadline.
        if (abandoned && abandoned()) return {{}, Shortage::abandoned};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return {{}, shortage};
        state_->released.wait_until(lock, std::min(deadline, now + lookInterval));
    }
    ++state_->held[uid];
    ++state_->heldTotal;
    // The slot shares the state, so it can be given back after the UserSlots itself has gone.
    return {Slot(state_, uid), Shortage::none};
}

UserSlots::Slot& UserSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        uid_ = other.uid_;
    }
    return *this;
}

UserSlots::Slot::~Slot() {
    release();
}

void UserSlots::Slot::release() {
    // Empty and moved-from slots have no state and give nothing back, so a slot is counted down
    // once.
    if (!state_) return;
    {
        const std::lock_guard lock(state_->mutex);
        if (--state_->held[uid_] == 0) state_->held.erase(uid_);
        --state_->heldTotal;
    }
    // Wakes everyone, because a single waiter chosen by the system might be a user who still may
    // not take the slot.
    state_->released.notify_all();
    state_.reset();
}

}  // namespace velmorandi
