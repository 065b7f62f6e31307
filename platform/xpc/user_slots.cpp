#include "platform/xpc/user_slots.hpp"

#include <utility>

namespace velmorandi {

struct UserSlots::Slot::State {
    explicit State(std::size_t perUser) : perUser(perUser) {}

    const std::size_t perUser;
    std::mutex mutex;
    std::condition_variable released;
    std::map<uid_t, std::size_t> held;  // users who hold none have no entry
};

UserSlots::UserSlots(std::size_t perUser) : state_(std::make_shared<Slot::State>(perUser)) {}

UserSlots::Slot UserSlots::acquire(uid_t uid, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    const bool free = state_->released.wait_until(lock, deadline, [&] {
        const auto found = state_->held.find(uid);
        return found == state_->held.end() || found->second < state_->perUser;
    });
    if (!free) return {};
    ++state_->held[uid];
    return Slot(state_, uid);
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
    if (!state_) return;
    {
        const std::lock_guard lock(state_->mutex);
        if (--state_->held[uid_] == 0) state_->held.erase(uid_);
    }
    state_->released.notify_all();
    state_.reset();
}

}  // namespace velmorandi
