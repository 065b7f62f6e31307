#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmorandi {

// How many lines of one kind, such as the refused connections of one user,
// reach the log in each window of time: the first `lines` of a window are
// written, the rest only counted, and the count is told once the window has
// ended. So a flood costs a few lines and one summary every window. Safe to
// use from any thread; no call waits for anything but the object's lock.
class LogBudget {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t lines = 20;
        Clock::duration window = std::chrono::seconds(10);
        // Kinds followed at once; beyond them, lines of new kinds are
        // counted under one kind of their own ("other").
        std::size_t kinds = 256;
    };

    // What was held back of one kind in a window that has ended.
    struct Summary {
        std::string kind;
        std::size_t count;
    };

    LogBudget() : LogBudget(Limits{}) {}
    explicit LogBudget(Limits limits) : limits_(limits) {}

    // Whether a line of `kind` may be written at `now`; one that may not is
    // counted.
    bool admit(const std::string& kind, Clock::time_point now);

    // The counts of every window that has ended by `now` with lines held
    // back; each is told once, and windows with nothing held back are
    // forgotten.
    std::vector<Summary> ended(Clock::time_point now);

    const Limits limits_;

private:
    struct Window {
        Clock::time_point start;
        std::size_t written = 0;
        std::size_t held = 0;
    };

    std::mutex mutex_;
    std::map<std::string, Window> windows_;
};

// "… and 4,812 more refused connections of uid 502 in the last 10 s".
std::string summaryLine(const LogBudget::Summary& summary, LogBudget::Clock::duration window);

}  // namespace velmorandi
