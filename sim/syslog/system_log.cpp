/*
 * Turns datagrams into log lines and reads stored lines back. A datagram goes through
 * parseDatagram into a Message, recordOf adds the arrival time and sender and escapes its strings,
 * and systemLogLine and recordsLine each render the resulting Record. parseRecordsLine is the
 * inverse of recordsLine. Both line formats rely on recordOf having escaped tabs and newlines,
 * since they add separators without checking the fields. Paths and the size limit come from the
 * environment and are read again at each call.
 */
#include "sim/syslog/system_log.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace velmorandi::sim {
namespace {

namespace fs = std::filesystem;

// Indexed by tm_mon, so January must stay first. The entries are string literals, which lets
// systemLogLine hand data() to a %s.
constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A variable that is set and not empty wins as it stands, without SIM_ROOT in front. Otherwise the
// Mac path is joined to SIM_ROOT as text, because the path operator / would drop the root before
// an absolute path: /tmp/mac and /var/log give /tmp/mac/var/log.
fs::path overridable(const char* variable, std::string_view macPath) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
    const char* root = std::getenv("SIM_ROOT");
    return std::string(root ? root : "") + std::string(macPath);
}

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// A number of exactly `width` digits at the front of `text`, taken off it.
std::optional<int> takeDigits(std::string_view& text, std::size_t width) {
    // On failure the text is left untouched, as it is shortened only after the last digit has been
    // checked.
    if (text.size() < width) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        if (!digit(text[i])) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(width);
    return value;
}

// Takes the expected text off only when it matches, so a caller may ignore the result for an
// optional piece.
bool takeText(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) return false;
    text.remove_prefix(expected.size());
    return true;
}

// "<PRI>" with 1 to 3 digits and no leading zero (but "<0>"), at most 191.
std::optional<int> takePriority(std::string_view& text) {
    if (text.empty() || text[0] != '<') return std::nullopt;
    const std::size_t close = text.find('>');
    // The opening bracket is at index 0, so a closing one at 2 to 4 means one to three digits: in
    // "<13>" it is at 3 and the number is the two characters from index 1.
    if (close == std::string_view::npos || close < 2 || close > 4) return std::nullopt;
    const std::string_view number = text.substr(1, close - 1);
    if (number.size() > 1 && number[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : number) {
        if (!digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The priority is facility * 8 + severity, so the highest, facility 23 with severity 7, is
    // 191.
    if (value > 191) return std::nullopt;
    text.remove_prefix(close + 1);
    return value;
}

// "Mmm dd hh:mm:ss " as syslog(3) writes it: the day space-padded or two
// digits.
bool takeTimestamp(std::string_view& text) {
    // Sixteen is the full length of the timestamp with its trailing space, which makes the fixed
    // indexes below valid. The time is only checked and dropped. A failure may leave the text
    // partly consumed, so the caller must not go on parsing it.
    if (text.size() < 16) return false;
    bool month = false;
    for (std::string_view name : monthNames) month = month || text.starts_with(name);
    if (!month || text[3] != ' ') return false;
    text.remove_prefix(4);
    int day = 0;
    if (text[0] == ' ' && digit(text[1])) {
        day = text[1] - '0';
        text.remove_prefix(2);
    } else if (const auto two = takeDigits(text, 2)) {
        // When neither form of day matches, day stays 0 and the range check below refuses it.
        day = *two;
    }
    if (day < 1 || day > 31 || !takeText(text, " ")) return false;
    const auto hour = takeDigits(text, 2);
    if (!hour || *hour > 23 || !takeText(text, ":")) return false;
    const auto minute = takeDigits(text, 2);
    if (!minute || *minute > 59 || !takeText(text, ":")) return false;
    const auto second = takeDigits(text, 2);
    // Second 60 is allowed for a leap second.
    return second && *second <= 60 && takeText(text, " ");
}

// Bytes from 0x80 up count as part of a name, so UTF-8 names pass; this needs the unsigned
// parameter. Brackets and the colon end a name because they introduce the pid and the text.
bool processByte(unsigned char c) {
    return c > ' ' && c != 0x7f && c != '[' && c != ']' && c != ':';
}

void appendHex(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

// The length of the valid UTF-8 sequence at the start of `text` and its code
// point; 0 when it is not one.
std::size_t utf8Sequence(std::string_view text, char32_t& codePoint) {
    // The text must not be empty. The code point means something only when the result is not 0.
    // For e2 82 ac it grows from 0x2 to 0x82 to 0x20ac, and the length is 3.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, codePoint = lead & 0x1f, minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, codePoint = lead & 0x0f, minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        codePoint = (codePoint << 6) | (byte(i) & 0x3f);
    }
    // Refuses overlong forms, such as e0 80 af, which would yield 0x2f though three bytes start at
    // 0x800, as well as surrogates and values past the end of Unicode.
    if (codePoint < minimum || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
    return length;
}

std::string formatted(const char* format, const std::tm& time) {
    char buffer[64];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &time);
    return std::string(buffer, length);
}

}  // namespace

fs::path syslogSocket() {
    return overridable("SIM_SYSLOG_SOCKET", "/dev/log");
}

fs::path systemLogDirectory() {
    return overridable("SIM_SYSTEM_LOG_DIR", "/var/log");
}

// The whole value must be a positive decimal number. "0", "8M" or a number too large for size_t
// gives the fallback of 8 MiB.
std::size_t systemLogLimit() {
    constexpr std::size_t fallback = 8 << 20;
    const char* value = std::getenv("SIM_SYSTEM_LOG_LIMIT");
    if (!value || !*value) return fallback;
    std::size_t limit = 0;
    const std::string_view text(value);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
    return error == std::errc() && end == text.data() + text.size() && limit > 0 ? limit : fallback;
}

// Never fails: whatever does not parse is returned as a message from "unknown" holding the whole
// datagram. "<13>Dec 21 19:30:01 logger[42]: hi" gives priority 13, process logger, pid 42 and
// text "hi".
Message parseDatagram(std::string_view datagram) {
    while (!datagram.empty() && datagram.back() == '\0') datagram.remove_suffix(1);
    if (!datagram.empty() && datagram.back() == '\n') datagram.remove_suffix(1);

    // Filled before anything is taken off, so its text still includes the priority and timestamp
    // at whichever step parsing stops.
    Message unknown;
    unknown.process = "unknown";
    unknown.text = std::string(datagram);
    std::string_view rest = datagram;
    const auto priority = takePriority(rest);
    if (!priority) return unknown;
    // A valid priority is kept even when the rest turns out malformed.
    unknown.priority = *priority;
    if (!takeTimestamp(rest)) return unknown;

    std::size_t length = 0;
    while (length < rest.size() && processByte(static_cast<unsigned char>(rest[length]))) ++length;
    if (length == 0 || length > maxProcessNameLength) return unknown;
    Message message;
    message.priority = *priority;
    message.process = std::string(rest.substr(0, length));
    message.wellFormed = true;
    rest.remove_prefix(length);
    if (takeText(rest, "[")) {
        std::size_t digits = 0;
        while (digits < rest.size() && digit(rest[digits])) ++digits;
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, pid);
        // Digits that overflow pid_t make from_chars report an error, and an empty "[]" is caught
        // by the digit count.
        if (digits == 0 || error != std::errc() || end != rest.data() + digits) return unknown;
        message.pid = pid;
        rest.remove_prefix(digits);
        if (!takeText(rest, "]")) return unknown;
    }
    if (!takeText(rest, ":")) return unknown;
    // At most one space is dropped; further ones belong to the text.
    takeText(rest, " ");
    message.text = std::string(rest);
    return message;
}

// The result holds no control characters, so a record cannot break out of its line or field.
// Printable ASCII, the backslash included, is copied unchanged.
std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < ' ' || c == 0x7f) {
                appendHex(out, c);
            } else {
                out += static_cast<char>(c);
            }
            text.remove_prefix(1);
            continue;
        }
        char32_t codePoint = 0;
        const std::size_t length = utf8Sequence(text, codePoint);
        // Only the first byte of an invalid sequence is escaped, and decoding resumes at the next,
        // so a valid character right after it survives.
        if (length == 0) {
            appendHex(out, c);
            text.remove_prefix(1);
            continue;
        }
        // Covers the C1 controls and the Unicode line and paragraph separators, which a viewer may
        // show as line breaks. They are escaped byte by byte: U+0085 becomes \xc2\x85.
        const bool control = codePoint <= 0x9f || codePoint == 0x2028 || codePoint == 0x2029;
        for (std::size_t i = 0; i < length; ++i) {
            if (control) {
                appendHex(out, static_cast<unsigned char>(text[i]));
            } else {
                out += text[i];
            }
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string_view levelName(int level) {
    static constexpr std::array<std::string_view, 8> names{"Emergency", "Alert",  "Critical", "Error",
                                                           "Warning",   "Notice", "Info",     "Debug"};
    // The mask drops the facility and keeps the index in range: 13 & 7 is 5, Notice.
    return names[static_cast<std::size_t>(level & 7)];
}

// The pid passed in takes precedence over the one the message claims, which is used only when the
// former is not positive; with neither, the pid is 0.
Record recordOf(const Message& message, std::int64_t seconds, int microseconds, pid_t pid) {
    return {.seconds = seconds,
            .microseconds = microseconds,
            .priority = message.priority,
            .pid = pid > 0 ? pid : message.pid.value_or(0),
            .process = escapeControls(message.process),
            .text = escapeControls(message.text)};
}

// Uses local time and whole seconds, and shows the severity by name: "Dec 21 19:30:01 host
// logger[42] <Notice>: hi".
std::string systemLogLine(const Record& record, std::string_view host) {
    std::tm local{};
    const time_t seconds = static_cast<time_t>(record.seconds);
    ::localtime_r(&seconds, &local);
    char day[32];
    std::snprintf(day, sizeof day, "%s %2d ", monthNames[static_cast<std::size_t>(local.tm_mon % 12)].data(),
                  local.tm_mday);
    std::string line = day + formatted("%H:%M:%S ", local);
    line.append(host);
    line += ' ';
    line += record.process;
    line += '[' + std::to_string(record.pid) + "] <";
    line += levelName(record.priority & 7);
    line += ">: ";
    line += record.text;
    line += '\n';
    return line;
}

// Writes five fields separated by tabs: UTC time, priority, pid, process, text. The microseconds
// are padded to six digits because parseRecordsLine takes exactly six.
std::string recordsLine(const Record& record) {
    std::tm utc{};
    const time_t seconds = static_cast<time_t>(record.seconds);
    ::gmtime_r(&seconds, &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06dZ\t", record.microseconds);
    std::string line = formatted("%Y-%m-%dT%H:%M:%S", utc) + fraction;
    line += std::to_string(record.priority) + '\t' + std::to_string(record.pid) + '\t';
    line += record.process;
    line += '\t';
    line += record.text;
    line += '\n';
    return line;
}

std::optional<Record> parseRecordsLine(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // Only the first four tabs separate fields; the fifth field takes all that is left. A
        // trailing newline would therefore end up in the text, so the line should be passed
        // without one.
        if (fields.size() == 4 || tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            break;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    if (fields.size() != 5) return std::nullopt;

    // 2026-12-21T19:30:01.000000Z
    std::string_view time = fields[0];
    std::tm utc{};
    int microseconds = 0;
    const auto year = takeDigits(time, 4);
    if (!year || !takeText(time, "-")) return std::nullopt;
    const auto month = takeDigits(time, 2);
    if (!month || *month < 1 || *month > 12 || !takeText(time, "-")) return std::nullopt;
    const auto day = takeDigits(time, 2);
    if (!day || *day < 1 || *day > 31 || !takeText(time, "T")) return std::nullopt;
    const auto hour = takeDigits(time, 2);
    if (!hour || *hour > 23 || !takeText(time, ":")) return std::nullopt;
    const auto minute = takeDigits(time, 2);
    if (!minute || *minute > 59 || !takeText(time, ":")) return std::nullopt;
    const auto second = takeDigits(time, 2);
    if (!second || *second > 60 || !takeText(time, ".")) return std::nullopt;
    const auto fraction = takeDigits(time, 6);
    // Comparing all that remains with "Z" also refuses anything after it.
    if (!fraction || time != "Z") return std::nullopt;
    microseconds = *fraction;
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;

    Record record;
    // timegm reads the fields as UTC, matching gmtime_r in recordsLine; mktime would shift them by
    // the local zone.
    record.seconds = static_cast<std::int64_t>(::timegm(&utc));
    record.microseconds = microseconds;
    // The number must fill its whole field, so "12x" and an empty field are refused.
    const auto number = [](std::string_view text, auto& value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        return !text.empty() && error == std::errc() && end == text.data() + text.size();
    };
    if (!number(fields[1], record.priority) || record.priority < 0 || record.priority > 191) return std::nullopt;
    if (!number(fields[2], record.pid) || record.pid < 0) return std::nullopt;
    // The process may not be empty, while an empty text is accepted.
    if (fields[3].empty()) return std::nullopt;
    record.process = std::string(fields[3]);
    record.text = std::string(fields[4]);
    return record;
}

}  // namespace velmorandi::sim
