/*
 * Builds record lines from a text and facts, and sends them as syslog datagrams over a Unix
 * socket. recordLine() puts a value in as it is or, where needsQuotes() asks for it, through
 * appendQuoted(); both follow the table in record_quoting.hpp. write() has datagram() add the
 * header and cut a long line, then sends the result under the lock that guards the socket. The
 * socket is opened by the first write that needs it and dropped after an error that a new
 * connection might mend.
 */
#include "platform/log/system_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/log/record_quoting.hpp"

namespace velmorandi {
namespace {

constexpr int facilityDaemon = 3;

// A quote anywhere in the value asks for quotes, so a written value that starts without one runs
// to the next blank.
bool needsQuotes(std::string_view value) {
    if (value.empty()) return true;
    while (!value.empty()) {
        char32_t c = 0;
        const std::size_t length = utf8Sequence(value, c);
        if (length == 0 || quotedEntry(c)) return true;
        value.remove_prefix(length);
    }
    return false;
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendByte(std::string& line, unsigned char byte) {
    if (byte == '\n') {
        line += "\\n";
    } else if (byte == '\t') {
        line += "\\t";
    } else {
        line += "\\x";
        line += hexDigits[byte >> 4];
        line += hexDigits[byte & 0xf];
    }
}

void appendCodePoint(std::string& line, char32_t c) {
    line += "\\u{";
    // Six hex digits reach U+10FFFF. Leading zeros are skipped but the last digit stays: for
    // 0x2028 the shift falls to 12, and the digits 2, 0, 2, 8 follow.
    int shift = 20;
    while (shift > 0 && (c >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) line += hexDigits[(c >> shift) & 0xf];
    line += '}';
}

void appendQuoted(std::string& line, std::string_view value) {
    line += '"';
    while (!value.empty()) {
        char32_t c = 0;
        std::size_t length = utf8Sequence(value, c);
        // With no sequence here, c may hold a half-decoded value and is not looked up. Just one
        // byte is then escaped and decoding starts afresh at the next: a cut-off e2 80 gives
        // \xe2\x80.
        const QuotedCharacters* entry = length == 0 ? nullptr : quotedEntry(c);
        if (length == 0) {
            appendByte(line, static_cast<unsigned char>(value[0]));
            length = 1;
        } else if (!entry || entry->as == QuotedAs::itself) {
            line.append(value.substr(0, length));
        } else if (entry->as == QuotedAs::backslashed) {
            line += '\\';
            line += static_cast<char>(c);
        } else if (entry->as == QuotedAs::byte) {
            appendByte(line, static_cast<unsigned char>(c));
        } else {
            appendCodePoint(line, c);
        }
        value.remove_prefix(length);
    }
    line += '"';
}

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where `line` may be cut at or before `cut`: where a character begins, and
// never within an escape, which would read back as something else.
std::size_t cutPoint(std::string_view line, std::size_t cut) {
    while (cut > 0 && continuation(line[cut])) --cut;
    // The nearest backslash before the cut that begins an escape: one after
    // an even run of backslashes, as an escaped backslash is two of them. No
    // escape is longer than \u{10ffff}.
    constexpr std::size_t longestEscape = 10;
    for (std::size_t at = cut; at > 0 && cut - at < longestEscape;) {
        --at;
        if (line[at] != '\\') continue;
        std::size_t run = 0;
        while (run < at && line[at - run - 1] == '\\') ++run;
        // An odd run before it makes this backslash the second of a pair; the next step back finds
        // the first.
        if (run % 2 == 1) continue;
        std::size_t end = at + 2;
        if (at + 1 < line.size() && line[at + 1] == 'x') {
            end = at + 4;
        } else if (at + 1 < line.size() && line[at + 1] == 'u') {
            const std::size_t close = line.find('}', at);
            end = close == std::string_view::npos ? line.size() : close + 1;
        }
        return end > cut ? at : cut;
    }
    return cut;
}

}  // namespace

std::string recordLine(std::string_view text, std::initializer_list<LogFact> facts) {
    std::string line(text);
    for (const LogFact& fact : facts) {
        line += ' ';
        line += fact.key;
        line += '=';
        if (needsQuotes(fact.value))
            appendQuoted(line, fact.value);
        else
            line += fact.value;
    }
    return line;
}

SystemLog::SystemLog(std::string ident, std::filesystem::path path)
    : ident_(std::move(ident)), path_(std::move(path)) {}

std::string SystemLog::datagram(LogLevel level, std::string_view line,
                                std::chrono::system_clock::time_point now) const {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The day is padded with a blank, as in "Jan  5 07:08:09", and the month names come from the
    // table above, so the locale has no say.
    std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", months[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec);
    std::string text = "<" + std::to_string(facilityDaemon * 8 + static_cast<int>(level)) + ">" + stamp + " " + ident_ +
                       "[" + std::to_string(::getpid()) + "]: ";
    // The limit covers the line alone; the header and the "…" come on top. The condition also
    // makes the limit a valid index, which cutPoint() needs as it reads line[cut].
    if (line.size() > maxSystemLogLine) {
        text.append(line.substr(0, cutPoint(line, maxSystemLogLine)));
        text.append("…");
    } else {
        text.append(line);
    }
    return text;
}

void SystemLog::write(LogLevel level, std::string_view line) {
    const std::string message = datagram(level, line, std::chrono::system_clock::now());
    const std::lock_guard lock(mutex_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!socket_) {
            FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string& path = path_.native();
            // The path needs room for its terminating zero as well.
            if (!socket || path.size() >= sizeof address.sun_path) return;
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
            // Kept only once connected: after a failure above, socket_ stays empty and the next
            // write tries anew.
            socket_ = std::move(socket);
        }
        if (::send(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL) >= 0) return;
        // A full socket loses this line; one whose receiver went away, or
        // was started anew, is connected again once.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) return;
        // The second attempt opens a new socket; if that fails too, the next write does.
        socket_.reset();
    }
}

}  // namespace velmorandi
