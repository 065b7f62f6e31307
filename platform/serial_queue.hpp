#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmorandi {

// Runs work items one at a time, in the order they were posted, on a thread
// of its own, with repeating timers whose ticks take their turn among them.
class SerialQueue {
public:
    using Work = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    // Lets the item that runs finish, drops the others and stops the timer.
    ~SerialQueue();

    void async(Work work);

    // Posts `work` and waits until it has run.
    void sync(const Work& work);

    // Runs `tick` on the queue after `first`, then every `period`, for as
    // long as the queue exists. One timer per queue; a second call replaces it.
    void scheduleRepeating(Clock::duration first, Clock::duration period, Work tick);

    const std::string label;

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> items_;
    std::optional<Clock::time_point> nextTick_;
    Clock::duration period_{};
    Work tick_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmorandi
