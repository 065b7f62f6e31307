/*
 * Limits how many lines of a kind are written in a window of time and counts the rest. admit()
 * opens and fills the windows; ended() takes out those that are over and returns their counts,
 * which summaryLine() turns into text. Both work on one map under one lock, and the caller passes
 * the time in.
 */
#include "platform/log/log_budget.hpp"

namespace velmorandi {
namespace {

const std::string otherKinds = "other";

// 4812 as "4,812".
std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    // Works from the right, so positions further left stay valid: 1234567 becomes 1234,567, then
    // 1,234,567.
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

}  // namespace

bool LogBudget::admit(const std::string& kind, Clock::time_point now) {
    const std::lock_guard lock(mutex_);
    auto found = windows_.find(kind);
    if (found == windows_.end()) {
        if (windows_.size() >= limits_.kinds) {
            // Too many kinds at once: the newcomers share one window.
            found = windows_.try_emplace(otherKinds, Window{now}).first;
        } else {
            found = windows_.emplace(kind, Window{now}).first;
        }
    }
    Window& window = found->second;
    // A window with lines held back is not renewed here, or its count would be lost: its kind
    // stays refused until ended() has taken it.
    if (now - window.start >= limits_.window && window.held == 0) window = Window{now};
    if (now - window.start < limits_.window && window.written < limits_.lines) {
        ++window.written;
        return true;
    }
    ++window.held;
    return false;
}

std::vector<LogBudget::Summary> LogBudget::ended(Clock::time_point now) {
    std::vector<Summary> summaries;
    const std::lock_guard lock(mutex_);
    for (auto window = windows_.begin(); window != windows_.end();) {
        if (now - window->second.start < limits_.window) {
            ++window;
            continue;
        }
        if (window->second.held > 0) summaries.push_back({window->first, window->second.held});
        window = windows_.erase(window);
    }
    return summaries;
}

std::string summaryLine(const LogBudget::Summary& summary, LogBudget::Clock::duration window) {
    return "… and " + grouped(summary.count) + " more " + summary.kind + " in the last " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + " s";
}

}  // namespace velmorandi
