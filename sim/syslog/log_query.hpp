#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/syslog/system_log.hpp"

namespace velmorandi::sim {

// What `log show` and `log stream` are asked for, read from their command
// line:
//
//   log show [--last Nm|Nh|Ns|Nd] [--predicate PRED] [--info] [--debug]
//   log stream [--predicate PRED] [--level default|info|debug]
//
// PRED names processes and subsystems only: `process == "NAME"` or
// `subsystem == "NAME"` (either quote; a backslash takes the next character
// as it is), several joined by `and` (`AND`, `&&`). A subsystem matches no
// message: syslog(3) senders have none.

struct Clause {
    enum class Field { process, subsystem } field;
    std::string value;
};

struct Predicate {
    std::vector<Clause> clauses;  // all must hold; none: every message
    bool matches(const Record& record) const;
};

std::optional<Predicate> parsePredicate(std::string_view text);

struct LogQuery {
    bool stream = false;
    std::optional<std::int64_t> lastSeconds;  // show: only messages as recent
    Predicate predicate;
    int highestLevel = 5;  // levels above are left out: 6 info, 7 debug
};

// A command line refused: the message for standard error and the exit status.
struct Refusal {
    std::string message;
    int status = 64;
};

std::variant<LogQuery, Refusal> parseLogArguments(const std::vector<std::string>& arguments);

// Whether the query shows the record, at `nowMicroseconds` since the epoch.
bool shows(const LogQuery& query, const Record& record, std::int64_t nowMicroseconds);

// The heading and one message's line as `log show` and `log stream` print
// them, each with its line feed; the time in the local time zone.
std::string logHeader();
std::string logLine(const Record& record);

}  // namespace velmorandi::sim
