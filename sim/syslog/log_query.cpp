/*
 * Turns a `log show` or `log stream` command line into a LogQuery, tests records against it and
 * formats the ones to print. parseLogArguments walks the options once and hands the predicate text
 * to parsePredicate, which eats it from the front with skipSpaces and takeString; a bad command
 * line comes back as a Refusal. The caller then asks shows about a record and prints logLine under
 * the columns that logHeader lays out. Nothing is kept between calls.
 */
#include "sim/syslog/log_query.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace velmorandi::sim {
namespace {

constexpr const char* usage =
    "usage: log show [--last Nm|Nh|Ns|Nd] [--predicate PRED] [--info] [--debug]\n"
    "       log stream [--predicate PRED] [--level default|info|debug]";

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skipSpaces(std::string_view& text) {
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
}

// Takes a quoted string off the front of the text and returns its contents; the other kind of
// quote is ordinary inside it. After a failure part of the text may already be gone, so the caller
// has to give up.
std::optional<std::string> takeString(std::string_view& text) {
    if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
    const char quote = text.front();
    text.remove_prefix(1);
    std::string value;
    while (!text.empty()) {
        char c = text.front();
        text.remove_prefix(1);
        if (c == quote) return value;
        // The character after a backslash is not compared with the quote, so `"a\"` never closes
        // and is refused.
        if (c == '\\') {
            if (text.empty()) return std::nullopt;
            c = text.front();
            text.remove_prefix(1);
        }
        value += c;
    }
    return std::nullopt;
}

// Splits `10m` into 10 and 60 and returns 600. Requiring two characters leaves at least one after
// the unit is removed, so front() below has something to read.
std::optional<std::int64_t> durationSeconds(std::string_view text) {
    if (text.size() < 2) return std::nullopt;
    constexpr std::pair<char, std::int64_t> units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
    std::int64_t unit = 0;
    for (const auto& [letter, seconds] : units) {
        if (text.back() == letter) unit = seconds;
    }
    if (unit == 0) return std::nullopt;
    text.remove_suffix(1);
    std::int64_t count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars stops at the first character it cannot use, so the end is checked to refuse
    // `5xm`. It accepts a minus sign, which is tested for separately so that `-0m` fails too.
    if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' || count > INT64_C(1) << 40)
        return std::nullopt;
    return count * unit;
}

Refusal refused(std::string message) {
    return {std::move(message) + "\n" + usage};
}

// The Type column: a Mac's log calls the three most severe levels faults.
std::string_view typeName(int level) {
    static constexpr std::string_view names[] = {"Fault",   "Fault",  "Fault", "Error",
                                                 "Warning", "Notice", "Info",  "Debug"};
    return names[level & 7];
}

}  // namespace

bool Predicate::matches(const Record& record) const {
    for (const Clause& clause : clauses) {
        if (clause.field == Clause::Field::subsystem || record.process != clause.value) return false;
    }
    return true;
}

// Each turn reads one clause, then returns at the end of the text or takes a joining word and
// needs another clause. A dangling `&&` therefore fails at the top of the next turn, and an empty
// text at the top of the first.
std::optional<Predicate> parsePredicate(std::string_view text) {
    Predicate predicate;
    skipSpaces(text);
    for (;;) {
        Clause clause{};
        // No word boundary is checked here: `processImagePath` loses seven characters and then
        // fails the `==` test.
        if (text.starts_with("process")) {
            clause.field = Clause::Field::process;
            text.remove_prefix(7);
        } else if (text.starts_with("subsystem")) {
            clause.field = Clause::Field::subsystem;
            text.remove_prefix(9);
        } else {
            return std::nullopt;
        }
        skipSpaces(text);
        if (!text.starts_with("==")) return std::nullopt;
        text.remove_prefix(2);
        skipSpaces(text);
        auto value = takeString(text);
        if (!value) return std::nullopt;
        clause.value = std::move(*value);
        predicate.clauses.push_back(std::move(clause));
        skipSpaces(text);
        if (text.empty()) return predicate;
        // `&&` may touch what follows; the word forms need white space after them, so `andprocess`
        // is refused.
        if (text.starts_with("&&")) {
            text.remove_prefix(2);
        } else if ((text.starts_with("and") || text.starts_with("AND")) && text.size() > 3 && space(text[3])) {
            text.remove_prefix(3);
        } else {
            return std::nullopt;
        }
        skipSpaces(text);
    }
}

std::variant<LogQuery, Refusal> parseLogArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty() || (arguments[0] != "show" && arguments[0] != "stream")) return Refusal{usage};
    LogQuery query;
    query.stream = arguments[0] == "stream";
    bool predicateGiven = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Depends on the command, so that `show --level` is reported as unknown and not as lacking
        // a value. The check that follows is what lets the branches read arguments[++i] within
        // bounds.
        const bool takesValue =
            option == "--predicate" || (!query.stream && option == "--last") || (query.stream && option == "--level");
        if (takesValue && i + 1 == arguments.size()) return refused("log: " + option + " needs a value");
        if (option == "--predicate") {
            const std::string& text = arguments[++i];
            if (predicateGiven) return refused("log: --predicate given twice");
            auto predicate = parsePredicate(text);
            if (!predicate) return Refusal{"log: Cannot run query: unsupported predicate: " + text};
            query.predicate = std::move(*predicate);
            predicateGiven = true;
        } else if (!query.stream && option == "--last") {
            const auto seconds = durationSeconds(arguments[++i]);
            if (!seconds) return refused("log: invalid value for --last: " + arguments[i] + " (Nm, Nh, Ns or Nd)");
            query.lastSeconds = *seconds;
        } else if (!query.stream && option == "--info") {
            // With max, `--debug --info` stays at 7 whichever of the two comes first.
            query.highestLevel = std::max(query.highestLevel, 6);
        } else if (!query.stream && option == "--debug") {
            query.highestLevel = 7;
        } else if (query.stream && option == "--level") {
            const std::string& level = arguments[++i];
            if (level == "default") {
                query.highestLevel = 5;
            } else if (level == "info") {
                query.highestLevel = 6;
            } else if (level == "debug") {
                query.highestLevel = 7;
            } else {
                return refused("log: invalid value for --level: " + level + " (default, info or debug)");
            }
        } else {
            return refused("log: unknown option for " + arguments[0] + ": " + option);
        }
    }
    return query;
}

bool shows(const LogQuery& query, const Record& record, std::int64_t nowMicroseconds) {
    // The low three bits are the severity, where smaller is more urgent: 29 is 3 * 8 + 5, so level
    // 5, which the default limit lets through.
    const int level = record.priority & 7;
    if (level > query.highestLevel) return false;
    if (query.lastSeconds) {
        const std::int64_t at = record.seconds * 1000000 + record.microseconds;
        if (at < nowMicroseconds - *query.lastSeconds * 1000000) return false;
    }
    return query.predicate.matches(record);
}

std::string logHeader() {
    char line[128];
    std::snprintf(line, sizeof line, "%-31s %-10s %-11s %-20s %-6s %-4s \n", "Timestamp", "Thread", "Type", "Activity",
                  "PID", "TTL");
    return line;
}

std::string logLine(const Record& record) {
    std::tm local{};
    const time_t seconds = static_cast<time_t>(record.seconds);
    ::localtime_r(&seconds, &local);
    char date[32], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char timestamp[64];
    // 19 characters of date, the point, 6 digits and a 5-character zone make 31, exactly the first
    // column's width.
    std::snprintf(timestamp, sizeof timestamp, "%s.%06d%s", date, record.microseconds, zone);
    char columns[160];
    std::snprintf(columns, sizeof columns, "%-31s %-10s %-11s %-20s %-6d %-4d ", timestamp, "0x0",
                  std::string(typeName(record.priority & 7)).c_str(), "0x0", static_cast<int>(record.pid), 0);
    return columns + record.process + ": " + record.text + "\n";
}

}  // namespace velmorandi::sim
