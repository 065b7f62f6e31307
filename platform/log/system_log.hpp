#pragma once

#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/files/file_descriptor.hpp"

namespace velmorandi {

// The levels of the system log, by their syslog(3) numbers.
enum class LogLevel : int { debug = 7, info = 6, notice = 5, error = 3, fault = 2 };

// One fact of a record line, written key=value.
struct LogFact {
    LogFact(std::string_view key, std::string_view value) : key(key), value(value) {}
    LogFact(std::string_view key, const char* value) : key(key), value(value) {}
    LogFact(std::string_view key, const std::string& value) : key(key), value(value) {}
    template <std::integral Number>
    LogFact(std::string_view key, Number number) : key(key), value(std::to_string(number)) {}
    LogFact(std::string_view key, bool yes) : key(key), value(yes ? "yes" : "no") {}

    std::string_view key;
    std::string value;
};

// "TEXT key=value key=value": a value that is empty or holds a character of
// quotedCharacters (record_quoting.hpp: blanks, quotes, backslashes, '=',
// controls, the line separators and bidirectional controls) or a byte that is
// not UTF-8 is quoted, and those characters escaped as the table says, so
// that a line reads back as the facts it was given, no value can pass for
// another fact and none breaks or reorders the line a reader sees.
std::string recordLine(std::string_view text, std::initializer_list<LogFact> facts);

// Where record lines go: the system log, or a test's list.
using LogSink = std::function<void(LogLevel level, std::string_view line)>;

// The system log of this platform: one datagram a line to the datagram
// socket `path`, in the form syslog(3) sends, "<PRI>Mmm dd hh:mm:ss
// IDENT[PID]: TEXT" with the facility LOG_DAEMON. Never blocks its caller: a
// socket that is missing, refuses or is full loses the line, and the next
// line tries again. A line longer than maxSystemLogLine is cut where a
// character begins, never within an escape, and ends in "…". Safe to use from any thread.
class SystemLog {
public:
    static constexpr std::size_t maxSystemLogLine = 2048;

    explicit SystemLog(std::string ident, std::filesystem::path path = "/dev/log");
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    void write(LogLevel level, std::string_view line);

    // The datagram write() sends for `line` at `now`: for the tests.
    std::string datagram(LogLevel level, std::string_view line, std::chrono::system_clock::time_point now) const;

private:
    const std::string ident_;
    const std::filesystem::path path_;
    std::mutex mutex_;
    FileDescriptor socket_;
};

}  // namespace velmorandi
