#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmorandi {

// Runs work items one at a time on a thread of its own, with a repeating
// timer whose ticks take their turn among them.
//
// Items are posted in lanes, such as one for each user whose requests the
// queue serves. Lanes take turns: every lane that has an item waiting runs
// one before any lane runs a second, and each lane's items run in the order
// they were posted. So a lane with a thousand items waiting adds at most one
// item's work ahead of another lane's next. The queue's own items (async
// without a lane, and the ticks) have a lane of their own.
class SerialQueue {
public:
    using Work = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using Lane = std::int64_t;
    static constexpr Lane ownLane = -1;

    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Lets the item that runs finish, drops the others and stops the timer.
    ~SerialQueue();

    // A dropped item is destroyed without having run; once the queue has
    // finished, whatever is posted is dropped at once.
    void async(Work work) { async(ownLane, std::move(work)); }
    void async(Lane lane, Work work);

    // Posts `work` in the queue's own lane and waits until it has run, or
    // has been dropped.
    void sync(Work work);

    // Runs `tick` on the queue after `first`, then every `period`, until the
    // queue finishes. One timer per queue; a second call replaces it.
    void scheduleRepeating(Clock::duration first, Clock::duration period, Work tick);

    // Ends the queue's service with `last`: it runs as soon as the item that
    // runs now (if any) is done, ahead of everything waiting, which is
    // dropped, as is everything posted later, and the timer stops. Returns
    // once `last` has run. Nothing runs on the queue after it.
    void finish(Work last);

    const std::string label;

private:
    void serve();
    // Takes the next item to run, in turns; the lock is held.
    std::optional<Work> next();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Lane, std::deque<Work>> lanes_;
    // The lanes that have items waiting, in the order their turns come.
    std::deque<Lane> turns_;
    std::optional<Work> last_;
    bool finished_ = false;
    std::optional<Clock::time_point> nextTick_;
    Clock::duration period_{};
    Work tick_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmorandi
