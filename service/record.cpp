/*
 * Writes decisions to the sink, preceded by summaries of the budget windows that have ended.
 */
#include "service/record.hpp"

#include <string>

namespace velmorandi {

void Record::note(LogLevel level, std::string_view text, std::initializer_list<LogFact> facts) {
    flush();
    if (sink_) sink_(level, recordLine(text, facts));
}

bool Record::admits(uid_t uid, std::string_view kind) {
    flush();
    // The label joins kind and user, as in "refused connections of uid 501".
    return budget_.admit(std::string(kind) + " of uid " + std::to_string(uid), now_());
}

void Record::flush() {
    if (!sink_) return;
    for (const auto& summary : budget_.ended(now_()))
        sink_(LogLevel::notice, summaryLine(summary, budget_.limits_.window));
}

}  // namespace velmorandi
