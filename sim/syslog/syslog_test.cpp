/*
 * Checks the simulated Mac's system log from single datagrams up to the running programs. The
 * first tests mainly call the parsing, escaping and formatting functions on tables of cases. The
 * LogShow tests write both generations of the records by hand and run the log command on them. The
 * SyslogReceiver tests start the receiver, send datagrams to its socket and read back its files.
 * Programs and tests find the same files through environment variables, and as the receiver writes
 * in its own time, a test waits for a line to appear before it checks.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files/file_descriptor.hpp"
#include "platform/testing/testing.hpp"
#include "sim/syslog/log_query.hpp"
#include "sim/syslog/system_log.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;
using velmorandi::testing::readFile;
using velmorandi::testing::TemporaryDirectory;
using velmorandi::testing::writeFile;

// The build has to define both macros as string literals: the paths of the programs that the tests
// run.
constexpr const char* syslogd = SIM_SYSLOGD;
constexpr const char* logCommand = SIM_LOG;

// 2026-12-21 19:30:01 UTC.
constexpr std::int64_t solstice = 1797881401;

// Local time is UTC in these tests, in this process and in the programs.
void inUTC() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// A line feed at the end opens no further line, so "a\n" gives one line and an empty text none.
// Text after the last line feed counts as a line too.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SystemLogDatagram, ReadsWhatSyslogSendsAndKeepsTheRestWhole) {
    struct Case {
        std::string datagram;
        int priority;
        std::string process;  // "unknown": not well-formed, the text is the whole datagram
        std::optional<pid_t> pid;
        std::string text;
    };
    // The two sides of the limit: a name of exactly maxProcessNameLength is taken, one character
    // more turns the whole datagram into text.
    const std::string longest(maxProcessNameLength, 'p'), tooLong(maxProcessNameLength + 1, 'p');
    // A priority that cannot be read falls back to 13, but a good one outlives a fault further on:
    // "<192>" gives 13, "<30>Dec 32" keeps 30. The highest priority taken is 191, that is 23 * 8 +
    // 7. A second of 60 passes as a leap second. Line feeds and nul bytes are dropped at the end
    // of a text, while a line feed inside it stays. The s suffix keeps the nul bytes in the
    // literal, which would otherwise end at the first.
    const Case cases[] = {
        {"<29>Dec 21 19:30:01 velmorandi-tun-helper[123]: route added", 29, "velmorandi-tun-helper", 123,
         "route added"},
        // logger's own form: no process id, the day padded with a space.
        {"<13>Dec  1 09:05:00 mara: hello", 13, "mara", std::nullopt, "hello"},
        {"<191>Jan 01 00:00:00 x[1]: ", 191, "x", 1, ""},
        {"<0>Feb 28 23:59:60 kernel:no space", 0, "kernel", std::nullopt, "no space"},
        {"<30>Dec 21 19:30:01 d[7]: two\nlines\n", 30, "d", 7, "two\nlines"},
        {"<30>Dec 21 19:30:01 d: nul\0\0"s, 30, "d", std::nullopt, "nul"},
        {"<30>Dec 21 19:30:01 " + longest + ": x", 30, longest, std::nullopt, "x"},
        {"hello", 13, "unknown", std::nullopt, "hello"},
        {"", 13, "unknown", std::nullopt, ""},
        {"<192>Dec 21 19:30:01 d: x", 13, "unknown", std::nullopt, "<192>Dec 21 19:30:01 d: x"},
        {"<029>Dec 21 19:30:01 d: x", 13, "unknown", std::nullopt, "<029>Dec 21 19:30:01 d: x"},
        {"<>Dec 21 19:30:01 d: x", 13, "unknown", std::nullopt, "<>Dec 21 19:30:01 d: x"},
        {"<13>1 2026-12-21T19:30:01Z mac app 42 - - rfc5424", 13, "unknown", std::nullopt,
         "<13>1 2026-12-21T19:30:01Z mac app 42 - - rfc5424"},
        {"<30>Dec 21 19:30:01 d[12a]: x", 30, "unknown", std::nullopt, "<30>Dec 21 19:30:01 d[12a]: x"},
        {"<30>Dec 21 19:30:01 d[99999999999]: x", 30, "unknown", std::nullopt, "<30>Dec 21 19:30:01 d[99999999999]: x"},
        {"<30>Dec 21 19:30:01 d[12: x", 30, "unknown", std::nullopt, "<30>Dec 21 19:30:01 d[12: x"},
        {"<30>Dec 32 19:30:01 d: x", 30, "unknown", std::nullopt, "<30>Dec 32 19:30:01 d: x"},
        {"<30>Dec 21 24:00:00 d: x", 30, "unknown", std::nullopt, "<30>Dec 21 24:00:00 d: x"},
        {"<30>Dek 21 19:30:01 d: x", 30, "unknown", std::nullopt, "<30>Dek 21 19:30:01 d: x"},
        {"<30>Dec 21 19:30:01 : x", 30, "unknown", std::nullopt, "<30>Dec 21 19:30:01 : x"},
        {"<30>Dec 21 19:30:01 two words: x", 30, "unknown", std::nullopt, "<30>Dec 21 19:30:01 two words: x"},
        {"<30>Dec 21 19:30:01 " + tooLong + ": x", 30, "unknown", std::nullopt,
         "<30>Dec 21 19:30:01 " + tooLong + ": x"},
        {"<30>Dec 21 19:30:01 d", 30, "unknown", std::nullopt, "<30>Dec 21 19:30:01 d"},
    };
    for (const Case& c : cases) {
        const Message message = parseDatagram(c.datagram);
        EXPECT_EQ(message.priority, c.priority) << c.datagram;
        EXPECT_EQ(message.process, c.process) << c.datagram;
        EXPECT_EQ(message.pid, c.pid) << c.datagram;
        EXPECT_EQ(message.text, c.text) << c.datagram;
        // The expected flag is derived from the name, so a well-formed datagram whose sender is
        // called "unknown" cannot be a case in this table.
        EXPECT_EQ(message.wellFormed, c.process != "unknown") << c.datagram;
    }
}

TEST(SystemLogDatagram, EscapesWhatWouldBreakALineOrATerminal) {
    // Valid UTF-8 passes unless it is a control or a line separator: U+009B, U+0085, U+2028 and
    // U+2029 are escaped byte by byte, as are bytes that form no valid character. f4 90 80 80
    // would be U+110000, one above the last code point. A backslash stays as it is, so an escaped
    // text is for reading, not for undoing. The literal with \x9b is split because a hex escape
    // takes every hex digit that follows, here the 31 as well.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, a \\ kept", "plain text, a \\ kept"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"nul\0del\x7f"s, "nul\\x00del\\x7f"},
        {"é 安装 🚀", "é 安装 🚀"},
        {"\xc2\x9b"
         "31m C1 CSI, \xc2\x85 next line",
         "\\xc2\\x9b31m C1 CSI, \\xc2\\x85 next line"},
        {"\xe2\x80\xa8 \xe2\x80\xa9", "\\xe2\\x80\\xa8 \\xe2\\x80\\xa9"},
        {"bad \xff, cut \xe5\xae", "bad \\xff, cut \\xe5\\xae"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"above \xf4\x90\x80\x80", "above \\xf4\\x90\\x80\\x80"},
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(escapeControls(text), escaped) << escaped;
}

TEST(SystemLogLines, AreTheMacFormsAndReadBack) {
    // Has to come before the lines are formatted: logLine prints local time, and the expected text
    // has the offset +0000.
    inUTC();
    const Message message = parseDatagram("<29>Dec 21 19:30:01 velmorandi-tun-helper[123]: TEXT");
    // The numbers after the message are the seconds, the microseconds and the process id told by
    // the kernel. With 0 for the last, the 123 written in the datagram is kept.
    const Record record = recordOf(message, solstice, 42, 0);
    EXPECT_EQ(systemLogLine(record, "simulated-mac"),
              "Dec 21 19:30:01 simulated-mac velmorandi-tun-helper[123] <Notice>: TEXT\n");
    EXPECT_EQ(recordsLine(record), "2026-12-21T19:30:01.000042Z\t29\t123\tvelmorandi-tun-helper\tTEXT\n");
    EXPECT_EQ(logHeader(),
              "Timestamp                       Thread     Type        Activity             PID    TTL  \n");
    EXPECT_EQ(logLine(record),
              "2026-12-21 19:30:01.000042+0000 0x0        Notice      0x0                  123    0    "
              "velmorandi-tun-helper: TEXT\n");

    // The sender's process id as the kernel tells it wins over the one it wrote.
    EXPECT_EQ(recordOf(message, solstice, 0, 4321).pid, 4321);
    // A day of one digit is padded as a Mac's log pads it.
    EXPECT_EQ(systemLogLine(recordOf(message, solstice - 20 * 86400, 0, 0), "m").substr(0, 16), "Dec  1 19:30:01 ");

    struct Case {
        int priority;
        const char* systemLog;
        const char* type;
    };
    // Only the priority modulo 8 decides the level: 26 is 3 * 8 + 2, so Critical. The system log
    // names all eight levels apart, while the log command shows 2, 1 and 0 alike as Fault.
    const Case levels[] = {{31, "Debug", "Debug"},   {14, "Info", "Info"},      {4, "Warning", "Warning"},
                           {3, "Error", "Error"},    {26, "Critical", "Fault"}, {1, "Alert", "Fault"},
                           {0, "Emergency", "Fault"}};
    for (const Case& level : levels) {
        Record leveled = record;
        leveled.priority = level.priority;
        EXPECT_NE(systemLogLine(leveled, "m").find(std::string("<") + level.systemLog + ">: "), std::string::npos)
            << level.priority;
        // The type starts at column 43: 31 characters of time and offset, a space, then the thread
        // padded to 11. It is padded to 12 itself, so the expected name is filled up with spaces
        // and cut to that width.
        EXPECT_EQ(logLine(leveled).substr(43, 12), (std::string(level.type) + "            ").substr(0, 12))
            << level.priority;
    }

    // What the receiver writes reads back as it was, escapes and all.
    const Record escaped = recordOf(parseDatagram("<191>Jan 01 00:00:00 x[1]: a\tb\nc \xff"), solstice, 999999, 7);
    std::string line = recordsLine(escaped);
    // recordsLine ends its line with a line feed, and parseRecordsLine takes the line without it,
    // as the log command's reader hands it over.
    line.pop_back();
    const auto back = parseRecordsLine(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seconds, solstice);
    EXPECT_EQ(back->microseconds, 999999);
    EXPECT_EQ(back->priority, 191);
    // The 7 passed as the kernel's answer, not the 1 in the datagram.
    EXPECT_EQ(back->pid, 7);
    EXPECT_EQ(back->process, "x");
    // Reading back does not undo the escapes: the tab and the line feed stay two visible
    // characters each. A raw tab or line feed in a record would look like the end of a field or of
    // the line.
    EXPECT_EQ(back->text, "a\\tb\\nc \\xff");
}

TEST(SystemLogLines, RefusesRecordsTheReceiverDoesNotWrite) {
    // Each line departs from a good record in one place: a field missing or empty, a time in
    // another form, a month 13, a priority above 191 or not a number, a negative process id. The
    // log command skips such lines, so a looser parser would print damaged ones.
    const char* cases[] = {
        "",
        "2026-12-21T19:30:01.000000Z\t29\t123\tprocess",
        "2026-12-21 19:30:01.000000Z\t29\t123\tprocess\ttext",
        "2026-12-21T19:30:01Z\t29\t123\tprocess\ttext",
        "2026-13-21T19:30:01.000000Z\t29\t123\tprocess\ttext",
        "2026-12-21T19:30:01.000000+0000\t29\t123\tprocess\ttext",
        "2026-12-21T19:30:01.000000Z\t192\t123\tprocess\ttext",
        "2026-12-21T19:30:01.000000Z\tx\t123\tprocess\ttext",
        "2026-12-21T19:30:01.000000Z\t29\t-1\tprocess\ttext",
        "2026-12-21T19:30:01.000000Z\t29\t\tprocess\ttext",
        "2026-12-21T19:30:01.000000Z\t29\t123\t\ttext",
    };
    for (const char* line : cases) EXPECT_FALSE(parseRecordsLine(line)) << line;
    // A tab in the text is the text's.
    const auto tabbed = parseRecordsLine("2026-12-21T19:30:01.000000Z\t29\t123\tprocess\ta\tb");
    ASSERT_TRUE(tabbed);
    EXPECT_EQ(tabbed->text, "a\tb");
}

TEST(LogCommandLine, TakesProcessAndSubsystemPredicatesJoinedByAnd) {
    using Field = Clause::Field;
    struct Case {
        const char* text;
        std::vector<std::pair<Field, std::string>> clauses;  // empty: refused
    };
    const Case cases[] = {
        {R"(process == "velmorandi-tun-helper")", {{Field::process, "velmorandi-tun-helper"}}},
        {R"(  process=="a"  )", {{Field::process, "a"}}},
        {R"(subsystem == 'com.velmorandi.tun')", {{Field::subsystem, "com.velmorandi.tun"}}},
        {R"(process == "say \"hi\" \\")", {{Field::process, R"(say "hi" \)"}}},
        {R"(process == "a" and subsystem == "b")", {{Field::process, "a"}, {Field::subsystem, "b"}}},
        {R"(process == "a" AND process == 'b' && process == "c")",
         {{Field::process, "a"}, {Field::process, "b"}, {Field::process, "c"}}},
        {"", {}},
        {R"(process != "a")", {}},
        {R"(process == "a" or process == "b")", {}},
        {R"(process == "a" OR process == "b")", {}},
        {R"(eventMessage contains "a")", {}},
        {R"(processImagePath == "/a")", {}},
        {R"(process == a)", {}},
        {R"(process == "a)", {}},
        {R"(process == "a\)", {}},
        {R"(process == "a" and)", {}},
        {R"(process == "a" andprocess == "b")", {}},
        {R"(process == "a" process == "b")", {}},
        {R"(not process == "a")", {}},
        {R"((process == "a"))", {}},
        {R"(Process == "a")", {}},
    };
    for (const Case& c : cases) {
        const auto predicate = parsePredicate(c.text);
        // An empty list can stand for a refusal because no accepted text yields a predicate
        // without clauses; even the empty text is refused.
        if (c.clauses.empty()) {
            EXPECT_FALSE(predicate) << c.text;
            continue;
        }
        ASSERT_TRUE(predicate) << c.text;
        // Clause has no comparison of its own, so the clauses are copied into pairs, which compare
        // by field, value and order.
        std::vector<std::pair<Field, std::string>> clauses;
        for (const Clause& clause : predicate->clauses) clauses.emplace_back(clause.field, clause.value);
        EXPECT_EQ(clauses, c.clauses) << c.text;
    }
}

TEST(LogCommandLine, RefusesWhatItDoesNotKnowWithStatus64) {
    struct Case {
        std::vector<std::string> arguments;
        std::string message;  // the first line
    };
    // The options belong to one subcommand each: --level to stream, --last and --info to show, and
    // the other one refuses them as unknown. The number with twenty digits does not fit in 64 bits
    // and has to be refused, not wrapped round to some short duration.
    const Case cases[] = {
        {{}, "usage: log show [--last Nm|Nh|Ns|Nd] [--predicate PRED] [--info] [--debug]"},
        {{"collect"}, "usage: log show [--last Nm|Nh|Ns|Nd] [--predicate PRED] [--info] [--debug]"},
        {{"show", "--predicate", "process != \"a\""}, "log: Cannot run query: unsupported predicate: process != \"a\""},
        {{"stream", "--predicate", "eventMessage contains \"x\""},
         "log: Cannot run query: unsupported predicate: eventMessage contains \"x\""},
        {{"show", "--predicate"}, "log: --predicate needs a value"},
        {{"show", "--predicate", "process == \"a\"", "--predicate", "process == \"b\""},
         "log: --predicate given twice"},
        {{"show", "--last"}, "log: --last needs a value"},
        {{"show", "--last", "5"}, "log: invalid value for --last: 5 (Nm, Nh, Ns or Nd)"},
        {{"show", "--last", "5y"}, "log: invalid value for --last: 5y (Nm, Nh, Ns or Nd)"},
        {{"show", "--last", "-5m"}, "log: invalid value for --last: -5m (Nm, Nh, Ns or Nd)"},
        {{"show", "--last", "m"}, "log: invalid value for --last: m (Nm, Nh, Ns or Nd)"},
        {{"show", "--last", "99999999999999999999m"},
         "log: invalid value for --last: 99999999999999999999m (Nm, Nh, Ns or Nd)"},
        {{"show", "--level", "info"}, "log: unknown option for show: --level"},
        {{"stream", "--last", "5m"}, "log: unknown option for stream: --last"},
        {{"stream", "--info"}, "log: unknown option for stream: --info"},
        {{"stream", "--level", "verbose"}, "log: invalid value for --level: verbose (default, info or debug)"},
        {{"show", "/var/db/archive.logarchive"}, "log: unknown option for show: /var/db/archive.logarchive"},
    };
    for (const Case& c : cases) {
        const auto parsed = parseLogArguments(c.arguments);
        // get_if gives null when the arguments were accepted, so the assertion after it has to
        // stop the test before refusal is used.
        const auto* refusal = std::get_if<Refusal>(&parsed);
        ASSERT_TRUE(refusal) << c.message;
        EXPECT_EQ(refusal->status, 64) << c.message;
        EXPECT_EQ(linesOf(refusal->message).front(), c.message);
    }
    // As the program says it.
    const Output output = run({logCommand, "show", "--predicate", "process == \"a\" or process == \"b\""});
    EXPECT_EQ(output.status, 64);
    EXPECT_EQ(output.err, "log: Cannot run query: unsupported predicate: process == \"a\" or process == \"b\"\n");
    // Not even the heading: the program returns on a refusal before it opens or prints anything.
    EXPECT_EQ(output.out, "");
}

TEST(LogCommandLine, ReadsDurationsAndLevels) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::int64_t> lastSeconds;
        int highestLevel;
    };
    // Durations come out in seconds, so 10m is 600 and 2h is 7200. --info and --debug together
    // give 7 in either order, as the higher level wins, whereas a repeated --level takes the last
    // one: debug, then default, ends at 5.
    const Case cases[] = {
        {{"show"}, std::nullopt, 5},
        {{"show", "--last", "90s"}, 90, 5},
        {{"show", "--last", "10m", "--info"}, 600, 6},
        {{"show", "--debug", "--last", "2h"}, 7200, 7},
        {{"show", "--debug", "--info", "--last", "1d"}, 86400, 7},
        {{"stream"}, std::nullopt, 5},
        {{"stream", "--level", "info"}, std::nullopt, 6},
        {{"stream", "--level", "debug", "--level", "default"}, std::nullopt, 5},
    };
    for (const Case& c : cases) {
        const auto parsed = parseLogArguments(c.arguments);
        const auto* query = std::get_if<LogQuery>(&parsed);
        ASSERT_TRUE(query) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(query->stream, c.arguments[0] == "stream");
        EXPECT_EQ(query->lastSeconds, c.lastSeconds) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(query->highestLevel, c.highestLevel) << ::testing::PrintToString(c.arguments);
    }
}

// A log directory written by hand: messages at known ages, in both
// generations of the records.
class LogShow : public ::testing::Test {
protected:
    void SetUp() override {
        inUTC();
        // Taken once, so that all ages count from the same moment. The log command reads the clock
        // again later and sees each message slightly older. The ages therefore keep clear of the
        // limits asked for: with --last 30s the message D, 10 seconds old, still has 20 seconds to
        // spare.
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        struct Entry {
            std::int64_t age;
            int level;
            const char* process;
            const char* text;
            bool previous;
        };
        // One letter for each message, so that a whole result reads as a word such as "EADW". E is
        // the oldest and the only one in the previous generation; B is at info level and C at
        // debug level, which are left out unless asked for.
        const Entry entries[] = {
            {3 * 3600, 5, "velmorandi-tun-helper", "E", true}, {2 * 3600, 5, "velmorandi-tun-helper", "A", false},
            {5 * 60, 6, "velmorandi-tun-helper", "B", false},  {60, 7, "logger", "C", false},
            {10, 3, "velmorandi-tun-helper", "D", false},      {5, 4, "logger", "W", false},
        };
        std::string current, previous;
        for (const Entry& entry : entries) {
            const Record record{.seconds = now - entry.age,
                                .priority = 3 * 8 + entry.level,
                                .pid = 77,
                                .process = entry.process,
                                .text = entry.text};
            (entry.previous ? previous : current) += recordsLine(record);
            // Lines the receiver never writes are passed over.
            if (!entry.previous) current += "not a record\n";
        }
        writeFile(directory / (std::string(systemRecordsName) + ".0"), previous);
        writeFile(directory / systemRecordsName, current);
    }

    // What `log show ARGUMENTS` prints: the texts of its messages in order,
    // after checking the heading.
    std::string show(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{logCommand, "show"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const Output output = run(command, {"SIM_SYSTEM_LOG_DIR=" + directory.path().string(), "TZ=UTC"});
        EXPECT_EQ(output.status, 0) << output.err;
        const auto lines = linesOf(output.out);
        // The marker is returned instead of failing here, so that the caller's comparison fails
        // and shows the whole output next to the arguments.
        if (lines.empty() || lines.front() + "\n" != logHeader()) return "(no heading) " + output.out;
        std::string texts;
        // Keeps what follows the last space, which is the whole text only while the texts have no
        // spaces: "logger: C" gives "C". If a "not a record" line were printed, "record" would
        // turn up in the result.
        for (std::size_t i = 1; i < lines.size(); ++i) texts += lines[i].substr(lines[i].rfind(' ') + 1);
        return texts;
    }

    TemporaryDirectory directory;
};

TEST_F(LogShow, PrintsTheKeptMessagesThatTheOptionsAskFor) {
    const std::string helper = R"(process == "velmorandi-tun-helper")";
    // By default B and C are missing, and E comes first because the previous generation is read
    // before the current one. --last 10m with --debug drops E and A, three and two hours old, and
    // leaves "BCDW". A process has to match by its whole name, so "logge" finds nothing. All
    // clauses must hold for the same message, so two different names joined by and match none.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "EADW"},
        {{"--info"}, "EABDW"},
        {{"--debug"}, "EABCDW"},
        {{"--last", "10m", "--debug"}, "BCDW"},
        {{"--last", "30s"}, "DW"},
        {{"--last", "4h"}, "EADW"},
        {{"--last", "1d", "--predicate", helper, "--info"}, "EABD"},
        {{"--predicate", R"(process == "logger")", "--debug"}, "CW"},
        {{"--predicate", R"(process == "logge")"}, ""},
        {{"--predicate", R"(subsystem == "")"}, ""},
        {{"--predicate", helper + R"( and subsystem == "com.velmorandi.tun")"}, ""},
        {{"--predicate", helper + R"( and process == "logger")"}, ""},
    };
    for (const auto& [arguments, texts] : cases)
        EXPECT_EQ(show(arguments), texts) << ::testing::PrintToString(arguments);
}

TEST_F(LogShow, ReadsAGenerationOnceWhenBothNamesHoldIt) {
    // Seen between the receiver's move of the file and its new one.
    fs::remove(directory / (std::string(systemRecordsName) + ".0"));
    // A hard link gives both names the same inode, which is what show compares to drop the second
    // reading. A copy would have an inode of its own, and the result would be "ADWADW".
    fs::create_hard_link(directory / systemRecordsName, directory / (std::string(systemRecordsName) + ".0"));
    EXPECT_EQ(show({}), "ADW");
}

TEST_F(LogShow, PassesOverALineLongerThanAnyTheReceiverWrites) {
    // A good record but for its length, so it would be printed if it were not passed over. The
    // reader takes at most 65536 bytes at a time and this text alone has 1048576, so the skipping
    // has to last over many reads.
    const std::string huge = "2026-12-21T19:30:01.000000Z\t29\t1\thuge\t" + std::string(1 << 20, 'x') + "\n";
    // Put in front of the good lines, so that they also prove that the reader finds its place
    // again after the line feed of the long one.
    writeFile(directory / systemRecordsName, huge + readFile(directory / systemRecordsName));
    EXPECT_EQ(show({"--debug"}), "EABCDW");
}

// The receiver, with its socket and files in a temporary directory.
class SyslogReceiver : public ::testing::Test {
protected:
    // A limit of 0 leaves SIM_SYSTEM_LOG_LIMIT unset, so the receiver uses its own. A test that
    // needs small files calls start again with a limit.
    void SetUp() override { start(0); }

    void start(std::size_t limit) {
        // A receiver killed leaves its socket behind.
        receiver.reset();
        // Without this the wait below could be satisfied by the old socket before the new receiver
        // listens.
        fs::remove(socketPath());
        // The local variable hides the method of the same name, hence this->.
        std::vector<std::string> environment = this->environment();
        if (limit > 0) environment.push_back("SIM_SYSTEM_LOG_LIMIT=" + std::to_string(limit));
        receiver = std::make_unique<Background>(std::vector<std::string>{syslogd}, "", environment);
        ASSERT_TRUE(eventually([&] { return fs::is_socket(socketPath()); })) << receiver->output();
    }

    // Also given to the log command when it streams, so that it follows the very files this
    // receiver writes.
    std::vector<std::string> environment() const {
        return {"SIM_SYSLOG_SOCKET=" + socketPath().string(), "SIM_SYSTEM_LOG_DIR=" + logDirectory().string(),
                "TZ=UTC"};
    }
    fs::path socketPath() const { return directory / "log"; }
    fs::path logDirectory() const { return directory / "var" / "log"; }
    fs::path file(const std::string& name) const { return logDirectory() / name; }

    // A sender as syslog(3) is: a blocking datagram socket, here with a bound
    // on how long a send may wait.
    int sender() {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Zeroed, and one byte fewer is copied than fits, so the path ends in a nul. A path too
        // long for sun_path would be cut short and the connect would fail.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns one.
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // The fixture owns the descriptor and closes it when the test ends; the caller only
        // borrows the number and must not close it.
        senders.emplace_back(fd);
        return fd;
    }
    bool send(int fd, std::string_view datagram) {
        // A datagram is sent whole or not at all, so anything but the full size is a failure, such
        // as the -1 after the time limit.
        return ::send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
    }

    std::vector<std::string> lines(const std::string& name) const { return linesOf(readFile(file(name))); }
    bool holds(const std::string& name, std::size_t count) const { return lines(name).size() >= count; }

    // Members are destroyed in reverse order: the senders, then the receiver, then the directory,
    // which so outlives the program that writes into it.
    TemporaryDirectory directory;
    std::unique_ptr<Background> receiver;
    std::vector<FileDescriptor> senders;
};

TEST_F(SyslogReceiver, KeepsEachDatagramAsOneLineOfBothFiles) {
    const int fd = sender();
    ASSERT_TRUE(send(fd, "<29>Dec 21 19:30:01 velmorandi-tun-helper[1]: route added"));
    ASSERT_TRUE(send(fd, "garbage \x1b[2J\nsecond line"));
    const std::string header = "<31>Dec 21 19:30:01 big: ";
    // The limit counts the whole datagram with its header. The header has 25 bytes, so
    // maxMessageLength - 25 of the x are expected to remain.
    ASSERT_TRUE(send(fd, header + std::string(3 * maxMessageLength, 'x')));
    std::size_t expected = 3;
    const bool haveLogger = ::access("/usr/bin/logger", X_OK) == 0;
    if (haveLogger) {
        const Output logger =
            run({"/usr/bin/logger", "-u", socketPath().string(), "-t", "mara-tag", "-p", "daemon.err", "from logger"});
        ASSERT_EQ(logger.status, 0) << logger.err;
        ++expected;
    }
    // Waits for the records alone, yet both files are read right after. The receiver therefore has
    // to have written a message's system log line by the time its record can be seen.
    ASSERT_TRUE(eventually([&] { return holds(systemRecordsName, expected); }));

    const auto records = lines(systemRecordsName);
    const auto systemLog = lines(systemLogName);
    ASSERT_EQ(records.size(), expected);
    ASSERT_EQ(systemLog.size(), expected);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string me = std::to_string(::getpid());

    // The process id is the sender's, whatever the message claims.
    auto record = parseRecordsLine(records[0]);
    ASSERT_TRUE(record) << records[0];
    EXPECT_EQ(record->pid, ::getpid());
    EXPECT_EQ(record->priority, 29);
    // The first 16 characters are the time of arrival, such as "Dec 21 19:30:01 ", which the test
    // cannot know beforehand.
    EXPECT_EQ(systemLog[0].substr(16), std::string(host) + " velmorandi-tun-helper[" + me + "] <Notice>: route added");
    // The line's time is the arrival's, not the one the sender wrote.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(std::abs(record->seconds - now), 60) << records[0];

    EXPECT_EQ(systemLog[1].substr(16),
              std::string(host) + " unknown[" + me + "] <Notice>: garbage \\x1b[2J\\nsecond line");

    record = parseRecordsLine(records[2]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->process, "big");
    EXPECT_EQ(record->text, std::string(maxMessageLength - header.size(), 'x'));

    if (haveLogger) {
        record = parseRecordsLine(records[3]);
        ASSERT_TRUE(record) << records[3];
        EXPECT_EQ(record->process, "mara-tag");
        // daemon.err is facility 3 and level 3, so 27.
        EXPECT_EQ(record->priority, 3 * 8 + 3);
        EXPECT_EQ(record->text, "from logger");
        // logger ran as a process of its own, so its id is not known here, only that there is one.
        EXPECT_GT(record->pid, 0);
    } else {
        std::cout << "/usr/bin/logger is not installed: its message is not tried" << std::endl;
    }

    struct stat status {};
    ASSERT_EQ(::stat(socketPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0666u) << "every user's programs send";
    for (const char* name : {systemLogName, systemRecordsName}) {
        ASSERT_EQ(::stat(file(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u) << name;
    }
}

TEST_F(SyslogReceiver, KeepsUpWithAFloodAndBoundsItsFiles) {
    constexpr std::size_t limit = 256 << 10;
    // A record of this flood has at least 56 bytes, so 50000 of them make 2800000 or more, over
    // ten times the limit of 262144. The files have to move to their previous generation again and
    // again.
    constexpr int count = 50000;
    // Has to come before sender(): a socket connected to the receiver that SetUp started would
    // lead nowhere once that one is replaced.
    start(limit);
    const int fd = sender();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        char datagram[96];
        std::snprintf(datagram, sizeof datagram, "<30>Dec 21 19:30:01 flooder[9]: message %06d", i);
        ASSERT_TRUE(send(fd, datagram)) << "a send waited over 5 s, at message " << i;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 20s) << "the sender was held up";
    char last[32];
    std::snprintf(last, sizeof last, "message %06d", count - 1);
    // A send returns once the datagram is queued, so the receiver may still be behind. Datagrams
    // keep their order on this socket, so when the last message is the last line, all before it
    // have been handled.
    ASSERT_TRUE(eventually(
        [&] {
            const auto kept = lines(systemRecordsName);
            // Just after a move the new file can be empty, and back() must not be called then.
            return !kept.empty() && kept.back().ends_with(last);
        },
        20s));

    for (const char* name : {systemLogName, systemRecordsName}) {
        EXPECT_LE(fs::file_size(file(name)), limit) << name;
        EXPECT_LE(fs::file_size(file(std::string(name) + ".0")), limit) << name;
        // More than half full shows that a file is filled before it is moved, not moved early at
        // the cost of kept messages.
        EXPECT_GT(fs::file_size(file(std::string(name) + ".0")), limit / 2) << name;
    }
    // What is kept is the newest, with nothing missing: a blocking sender
    // loses no message.
    auto kept = lines(systemRecordsName + ".0"s);
    const auto newest = lines(systemRecordsName);
    kept.insert(kept.end(), newest.begin(), newest.end());
    ASSERT_FALSE(kept.empty());
    // With 8000 lines kept, the first has to be message 42000 and the last 49999. If one in
    // between were lost, 7999 lines would put the expected start at 42001, and the loop would fail
    // on its first line.
    const int first = count - static_cast<int>(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "message %06d", first + static_cast<int>(i));
        ASSERT_TRUE(kept[i].ends_with(text)) << kept[i];
    }
    std::cout << count << " messages sent in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms" << std::endl;
}

TEST_F(SyslogReceiver, LogStreamFollowsNewMessagesAcrossAMove) {
    // One move of the records while the messages come.
    start(40 << 10);
    Background stream({logCommand, "stream", "--predicate", R"(process == "streamer")"}, "", environment());
    ASSERT_TRUE(eventually([&] { return stream.output() == logHeader(); })) << stream.output();
    const int fd = sender();
    ASSERT_TRUE(send(fd, "<14>Dec 21 19:30:01 streamer[9]: an info message, left out by default"));
    // A record here has 55 to 61 bytes for process ids of up to seven digits, so 1000 make 55000
    // to 61000, and the few other messages add little. That is over one limit of 40960 and under
    // two, which gives the single move. Change the count, the texts or the limit only together.
    constexpr int count = 1000;
    for (int i = 0; i < count; ++i) {
        char datagram[96];
        std::snprintf(datagram, sizeof datagram, "<13>Dec 21 19:30:01 streamer[9]: message %04d", i);
        ASSERT_TRUE(send(fd, datagram));
        if (i % 100 == 0) {
            ASSERT_TRUE(send(fd, "<13>Dec 21 19:30:01 other[9]: not asked for"));
        }
    }
    ASSERT_TRUE(eventually([&] { return linesOf(stream.output()).size() >= count + 1; }, 10s)) << stream.output();
    // Proves that the move took place; without it the test would pass and show nothing about
    // following across one.
    ASSERT_TRUE(fs::exists(file(systemRecordsName + ".0"s)));
    const auto shown = linesOf(stream.output());
    // The heading and the 1000 messages exactly: a line more would mean that the info message or
    // one of the ten from "other" got through, or that a message was shown twice.
    ASSERT_EQ(shown.size(), count + 1u);
    for (int i = 0; i < count; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "streamer: message %04d", i);
        ASSERT_TRUE(shown[i + 1].ends_with(text)) << shown[i + 1];
        ASSERT_EQ(shown[i + 1].substr(43, 12), "Notice      ") << shown[i + 1];
    }
    EXPECT_TRUE(stream.running());
    stream.signal(SIGINT);
    // The log command sets no handler, so the signal itself ends it, which wait() reports the way
    // a shell does: 128 + 2 = 130.
    EXPECT_EQ(stream.wait(), 128 + SIGINT);
}

}  // namespace
}  // namespace velmorandi::sim::testing
