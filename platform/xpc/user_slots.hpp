#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace velmorandi {

// Bounds how many of one kind of work each user, and everyone together, has
// going at once. A slot is taken for each piece of work and given back when
// its holder goes; who finds every slot open to them taken waits for one, up
// to a deadline. Other users' slots are never theirs to take, and one slot
// of the `total` is kept for the user `keptFor` names: the others together
// hold at most total - 1, so however many they are she always finds one.
// While `keptFor` names nobody, every slot is open to whoever comes.
class UserSlots {
public:
    using KeptFor = std::function<std::optional<uid_t>()>;

    explicit UserSlots(std::size_t perUser, std::size_t total = std::numeric_limits<std::size_t>::max(),
                       KeptFor keptFor = {});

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

    // Why no slot was taken: the user's own were all held until the
    // deadline, every slot open to them was, or `abandoned` said to stop.
    enum class Shortage { none, user, everyone, abandoned };
    struct Acquired {
        Slot slot;
        Shortage shortage = Shortage::none;
    };

    // `abandoned`, when given, is asked every few milliseconds while the
    // caller waits; it must be quick.
    Acquired acquire(uid_t uid, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& abandoned = {});

private:
    std::shared_ptr<Slot::State> state_;
};

}  // namespace velmorandi
