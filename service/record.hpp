#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/log/log_budget.hpp"
#include "platform/log/system_log.hpp"

namespace velmorandi {

// Whether a line that the owner's own request causes goes through her
// budget. The decisions it records (a core launched or ended, protection
// begun or ended, the DNS taken over or given back) are kept whatever she
// sends: each stands for a change the daemon made, which costs a process
// launch or a system command, so they come no faster than the changes
// themselves. Her refusals and failures are budgeted, as everyone's are.
enum class ForOwner { budgeted, kept };

// A line of the record, as record_lines.hpp lists them: its level, the text
// its facts follow, where ACTION stands for a request's action in the lines
// about requests, and whether it is a decision kept for the owner.
struct RecordLine {
    LogLevel level;
    std::string_view text;
    ForOwner forOwner = ForOwner::budgeted;

    // The text with `action` in the place of ACTION.
    std::string naming(std::string_view action) const {
        constexpr std::string_view placeholder = "ACTION";
        std::string named(text);
        if (const std::size_t at = named.find(placeholder); at != std::string::npos)
            named.replace(at, placeholder.size(), action);
        return named;
    }
};

// The daemon's record of what it decided and why: one line a decision in
// the system log, in plain English with its facts as key=value. What one
// user's connections and requests cause goes through that user's budget, so
// a flood writes a few lines a second and a summary of the rest. The
// owner's budgets are followed apart from everyone else's, so that no crowd
// of other users can push her kinds out of the table of those followed.
// Never holds its caller up: the sink drops what the log cannot take. Safe
// to use from any thread.
class Record {
public:
    using Clock = LogBudget::Clock;

    Record(LogSink sink, std::function<Clock::time_point()> now, LogBudget::Limits limits = {})
        : sink_(std::move(sink)), now_(std::move(now)), budget_(limits), ownersBudget_(limits) {}

    void note(const RecordLine& line, std::initializer_list<LogFact> facts = {});
    // A line about a request: `action` in the place of ACTION.
    void note(const RecordLine& line, std::string_view action, std::initializer_list<LogFact> facts);

    // Whether one more line of `kind` ("refused connections", "records of
    // requests") for the user may be written now; a line that may not is
    // counted for the summary. `owner`: the user owns the service.
    bool admits(uid_t uid, std::string_view kind, bool owner);

    // Writes the summaries of the windows that have ended.
    void flush();

private:
    LogSink sink_;
    std::function<Clock::time_point()> now_;
    LogBudget budget_;
    LogBudget ownersBudget_;
};

}  // namespace velmorandi
