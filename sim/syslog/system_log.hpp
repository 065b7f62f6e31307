#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi::sim {

// The system log of the simulated Mac: sim-syslogd receives at the datagram
// socket, one message a datagram as syslog(3) sends it, and keeps two files
// in the log directory, each message one line in both:
//
//   system.log       the form a Mac's system.log has:
//                    "Dec 21 19:30:01 simulated-mac NAME[PID] <Notice>: TEXT"
//   system.records   what `log` reads: the time of arrival in UTC with the
//                    year and microseconds, PRI, PID, NAME and TEXT,
//                    separated by tabs:
//                    "2026-12-21T19:30:01.000000Z\t29\t123\tNAME\tTEXT"
//
// Each file moves to NAME.0 (replacing the one before) when the next line
// would take it past the limit, so together the two generations of a file
// hold at most twice the limit.
//
//   SIM_SYSLOG_SOCKET     the socket (default $SIM_ROOT/dev/log)
//   SIM_SYSTEM_LOG_DIR    the log directory (default $SIM_ROOT/var/log)
//   SIM_SYSTEM_LOG_LIMIT  the limit of each file in bytes (default 8 MiB)
std::filesystem::path syslogSocket();
std::filesystem::path systemLogDirectory();
std::size_t systemLogLimit();

inline constexpr const char* systemLogName = "system.log";
inline constexpr const char* systemRecordsName = "system.records";

// A datagram is read up to this many bytes; the rest of it is dropped.
inline constexpr std::size_t maxMessageLength = 8192;

// What a process name may hold at most, in bytes.
inline constexpr std::size_t maxProcessNameLength = 64;

// A message as it was sent: `<PRI>Mmm dd hh:mm:ss NAME[PID]: TEXT` or
// `<PRI>Mmm dd hh:mm:ss NAME: TEXT`. The sender's own time is checked for its
// form but not kept: the log keeps the time a message arrived.
struct Message {
    int priority = 13;  // facility * 8 + level; user.notice when there is none
    std::string process;
    std::optional<pid_t> pid;
    std::string text;
    bool wellFormed = false;
};

// Reads a datagram. One that is not in the form above is kept whole as the
// text of a message from the process "unknown", with the level of its <PRI>
// when it starts with a valid one. A final line feed and trailing NULs are
// not part of the text.
Message parseDatagram(std::string_view datagram);

// `text` on one line: control characters (C0, DEL and C1), the Unicode line
// and paragraph separators, and bytes that are not UTF-8 are written as
// \n, \r, \t or \xHH for each of their bytes; the rest is kept as it is.
std::string escapeControls(std::string_view text);

// "Debug", "Info", "Notice", "Warning", "Error", "Critical", "Alert" or
// "Emergency" for the levels 7 down to 0.
std::string_view levelName(int level);

// A message as the log keeps it.
struct Record {
    std::int64_t seconds = 0;  // since the epoch, UTC
    int microseconds = 0;
    int priority = 0;
    pid_t pid = 0;
    std::string process;  // escaped: no tab, line end or other control
    std::string text;     // escaped
};

// The record of `message` arriving at the given time from `pid`.
Record recordOf(const Message& message, std::int64_t seconds, int microseconds, pid_t pid);

// The record's line in system.log (with `host`) and in system.records, each
// with its final line feed.
std::string systemLogLine(const Record& record, std::string_view host);
std::string recordsLine(const Record& record);

// A line of system.records without its line feed; nothing when it is not
// one the receiver writes.
std::optional<Record> parseRecordsLine(std::string_view line);

}  // namespace velmorandi::sim
