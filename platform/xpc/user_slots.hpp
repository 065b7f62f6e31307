#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

namespace velmorandi {

// Bounds how many of one kind of work each user has going at once. A slot
// is taken for each piece of work and given back when its holder goes; who
// finds every slot of theirs taken waits for one, up to a deadline. Other
// users' slots are never theirs to take.
class UserSlots {
public:
    explicit UserSlots(std::size_t perUser);

    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class UserSlots;
        struct State;
        Slot(std::shared_ptr<State> state, uid_t uid) : state_(std::move(state)), uid_(uid) {}
        void release();

        std::shared_ptr<State> state_;
        uid_t uid_ = 0;
    };

    // An empty slot when `deadline` passed first.
    Slot acquire(uid_t uid, std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<Slot::State> state_;
};

}  // namespace velmorandi
