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

bool Record::admits(uid_t uid, std::string_view kind) {
    flush();
    return budget_.admit(std::string(kind) + " of uid " + std::to_string(uid), now_());
}

void Record::flush() {
    if (!sink_) return;
    for (const auto& summary : budget_.ended(now_()))
        sink_(LogLevel::notice, summaryLine(summary, budget_.limits_.window));
}

}  // namespace velmorandi
