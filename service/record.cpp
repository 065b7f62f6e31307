/*
 * Passes record lines to the sink, after the summaries of budget windows that have ended, and asks
 * the budgets whether a further line may be written.
 */
#include "service/record.hpp"

#include <string>

namespace velmorandi {

void Record::note(const RecordLine& line, std::initializer_list<LogFact> facts) {
    flush();
    if (sink_) sink_(line.level, recordLine(line.text, facts));
}

void Record::note(const RecordLine& line, std::string_view action, std::initializer_list<LogFact> facts) {
    flush();
    if (sink_) sink_(line.level, recordLine(line.naming(action), facts));
}

bool Record::admits(uid_t uid, std::string_view kind, bool owner) {
    flush();
    // The key joins kind and user, as in "refused connections of uid 501", so each pair is counted
    // apart.
    return (owner ? ownersBudget_ : budget_).admit(std::string(kind) + " of uid " + std::to_string(uid), now_());
}

void Record::flush() {
    if (!sink_) return;
    for (LogBudget* budget : {&ownersBudget_, &budget_})
        for (const auto& summary : budget->ended(now_()))
            sink_(LogLevel::notice, summaryLine(summary, budget->limits_.window));
}

}  // namespace velmorandi
