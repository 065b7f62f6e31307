/*
 * Tests the record lines, the system log's datagrams and the log budget. For the quoting, utf8()
 * builds characters and readFacts() undoes what recordLine() wrote, so that the facts can be
 * compared with those put in. The socket tests share a fixture that binds a receiver in a
 * temporary directory; each gives its path to a SystemLog and takes the datagrams one at a time
 * with receive(). The budget test passes its own times to admit() and ended(), so it need not
 * sleep.
 */
#include "platform/log/system_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/log/log_budget.hpp"
#include "platform/log/record_quoting.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

using namespace std::chrono_literals;

// Pairs each value with the exact text expected after "key=". 内核 stays unquoted, as text beyond
// ASCII is no reason for quotes; TUN 内核未运行 is quoted just for its blank. The malformed cases near
// the end, such as an overlong form, a surrogate and a sequence cut short, are escaped byte by
// byte.
TEST(RecordLine, QuotesWhatCouldPassForAnotherFact) {
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"501", "501"},
        {"", "\"\""},
        {"Home Wi-Fi", "\"Home Wi-Fi\""},
        {"a outcome=ok", "\"a outcome=ok\""},
        {"x=y", "\"x=y\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"two\nlines\tand\x1b", "\"two\\nlines\\tand\\x1b\""},
        {"TUN 内核未运行", "\"TUN 内核未运行\""},
        {"内核", "内核"},
        {"café ☕ 🙂", "\"café ☕ 🙂\""},
        {"next\u0085line", "\"next\\u{85}line\""},
        {"a\u2028b\u2029c", "\"a\\u{2028}b\\u{2029}c\""},
        {"/Applications/\u202egnp.exe", "\"/Applications/\\u{202e}gnp.exe\""},
        {"\u2066x\u2069\u200f\u061c", "\"\\u{2066}x\\u{2069}\\u{200f}\\u{61c}\""},
        {"bad\xff", "\"bad\\xff\""},
        {"cut \xe2\x80", "\"cut \\xe2\\x80\""},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "\"overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80\""},
        {"above \xf4\x90\x80\x80", "\"above \\xf4\\x90\\x80\\x80\""},
        {"stray \x80内", "\"stray \\x80内\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recordLine("Did it", {{"key", c.value}}), "Did it key=" + c.written) << c.value;
    // A bool picks the constructor that writes yes or no and not the template for integers, since
    // a non-template is preferred where both match exactly.
    EXPECT_EQ(recordLine("Started", {{"uid", 501}, {"tun", true}, {"pid", -1}}), "Started uid=501 tun=yes pid=-1");
}

// Encodes without a range check of its own, so callers keep c at or below 0x10ffff. 0x2028 takes
// the three-byte branch: 0xe0 | 2, 0x80 | 0 and 0x80 | 0x28 give e2 80 a8.
std::string utf8(char32_t c) {
    std::string bytes;
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xc0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        bytes += static_cast<char>(0xe0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        bytes += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        bytes += static_cast<char>(0xf0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        bytes += static_cast<char>(0x80 | (c & 0x3f));
    }
    return bytes;
}

using Facts = std::vector<std::pair<std::string, std::string>>;

// The facts of a line that begins with `text`, read back as a reader of the
// record would: each value unquoted and its escapes undone. Nothing when the
// line is not one that recordLine writes.
std::optional<Facts> readFacts(std::string_view line, std::string_view text) {
    // A line that is just the text gives an empty list, not nullopt.
    if (!line.starts_with(text)) return std::nullopt;
    line.remove_prefix(text.size());
    const auto hex = [](std::string_view digits) -> std::optional<char32_t> {
        if (digits.empty() || digits.size() > 6) return std::nullopt;
        char32_t value = 0;
        for (const char d : digits) {
            const auto at = std::string_view("0123456789abcdef").find(d);
            if (at == std::string_view::npos) return std::nullopt;
            value = value * 16 + static_cast<char32_t>(at);
        }
        return value;
    };
    Facts facts;
    while (!line.empty()) {
        if (line[0] != ' ') return std::nullopt;
        // The first '=' ends the key. In " path=x" it is at 5, so the key is the four characters
        // from 1.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        std::string key(line.substr(1, equals - 1));
        line.remove_prefix(equals + 1);
        std::string value;
        if (line.empty() || line[0] != '"') {
            const std::size_t end = std::min(line.find(' '), line.size());
            value = line.substr(0, end);
            line.remove_prefix(end);
        } else {
            line.remove_prefix(1);
            while (true) {
                if (line.empty()) return std::nullopt;
                const char c = line[0];
                // Only a closing quote gets here, since an escaped one is consumed with its
                // backslash below.
                if (c == '"') break;
                if (c != '\\') {
                    value += c;
                    line.remove_prefix(1);
                    continue;
                }
                if (line.size() < 2) return std::nullopt;
                const char kind = line[1];
                if (kind == '"' || kind == '\\') {
                    value += kind;
                    line.remove_prefix(2);
                } else if (kind == 'n' || kind == 't') {
                    value += kind == 'n' ? '\n' : '\t';
                    line.remove_prefix(2);
                } else if (kind == 'x') {
                    const auto byte = hex(line.substr(2, 2));
                    // substr() may come up short at the end of the line, and one digit alone would
                    // pass hex(); the size check refuses it.
                    if (line.size() < 4 || !byte) return std::nullopt;
                    value += static_cast<char>(*byte);
                    line.remove_prefix(4);
                } else if (kind == 'u' && line.size() > 2 && line[2] == '{') {
                    const std::size_t close = line.find('}');
                    if (close == std::string_view::npos) return std::nullopt;
                    const auto codePoint = hex(line.substr(3, close - 3));
                    if (!codePoint || *codePoint > 0x10ffff) return std::nullopt;
                    value += utf8(*codePoint);
                    line.remove_prefix(close + 1);
                } else {
                    return std::nullopt;
                }
            }
            // Takes off the closing quote the loop stopped at; what follows must be a blank or the
            // end.
            line.remove_prefix(1);
        }
        facts.emplace_back(std::move(key), std::move(value));
    }
    return facts;
}

// Every character and byte of the table, within a value: the value is
// quoted, the character never written as it is unless the table says so, and
// the line reads back as the facts it was given.
TEST(RecordLine, QuotesEveryCharacterOfItsTable) {
    for (const QuotedCharacters& entry : quotedCharacters) {
        for (char32_t c = entry.first; c <= entry.last; ++c) {
            // An entry for bytes puts in the bare byte. Between 'a' and 'b' it can form no
            // sequence: 0xc3 would need a continuation byte next and finds 'b'.
            const std::string raw = entry.notUTF8 ? std::string(1, static_cast<char>(c)) : utf8(c);
            const std::string value = "a" + raw + "b";
            const std::string line = recordLine("Saw", {{"path", value}, {"uid", 501}});
            SCOPED_TRACE(::testing::Message()
                         << std::hex << "0x" << static_cast<std::uint32_t>(c) << ": " << entry.reason << ": " << line);
            EXPECT_TRUE(line.starts_with("Saw path=\"a"));
            // Characters written as themselves or after a backslash do appear in the line, so the
            // search is limited to the other two ways of writing.
            if (entry.as == QuotedAs::byte || entry.as == QuotedAs::codePoint) {
                EXPECT_EQ(line.find(raw), std::string::npos) << "written as it is";
            }
            EXPECT_EQ(readFacts(line, "Saw"), (Facts{{"path", value}, {"uid", "501"}}));
        }
    }
    // Beside the table's ranges, text is written as it is.
    for (const char32_t c : {0x21u, 0x7eu, 0xa0u, 0x61bu, 0x61du, 0x200du, 0x2010u, 0x2027u, 0x202fu, 0x2065u, 0x206au,
                             0x1f642u, 0x10ffffu}) {
        // Most of these lie right beside a range, such as 0x61b and 0x61d around 0x61c: an entry
        // one too wide would bring quotes here.
        const std::string value = "a" + utf8(c);
        EXPECT_EQ(recordLine("Saw", {{"path", value}}), "Saw path=" + value)
            << std::hex << static_cast<std::uint32_t>(c);
    }
}

// A receiver at a socket of the test's own, as the system log's is.
class SystemLogTest : public ::testing::Test {
protected:
    SystemLogTest() : receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) { bindTo(receiver, path); }

    // A function of its own because a failed ASSERT_EQ returns from the function it is in, which a
    // constructor does not allow.
    static void bindTo(const FileDescriptor& socket, const std::filesystem::path& at) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, at.c_str());
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    std::string receive() {
        char buffer[8192];
        // Without a limit, a datagram that does not come would hang the test; after 5 s the caller
        // gets "<nothing>" and its comparison fails.
        timeval wait{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const ssize_t count = ::recv(receiver.get(), buffer, sizeof buffer, 0);
        return count < 0 ? "<nothing>" : std::string(buffer, static_cast<std::size_t>(count));
    }

    testing::TemporaryDirectory directory;
    std::filesystem::path path = directory / "log";
    FileDescriptor receiver;
};

TEST_F(SystemLogTest, SendsWhatSyslogSendsWithTheDaemonFacility) {
    SystemLog log("velmorandi-tun-helper", path);
    // A notice has the priority 3 * 8 + 5 = 29. The blank in [ 1-3] allows for the padding of a
    // one-digit day.
    const std::regex form(R"(<29>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] velmorandi-tun-helper\[)" +
                          std::to_string(::getpid()) + R"(\]: The core ended pid=7)");
    log.write(LogLevel::notice, "The core ended pid=7");
    EXPECT_TRUE(std::regex_match(receive(), form));
    const struct {
        LogLevel level;
        std::string priority;
    } levels[] = {
        {LogLevel::debug, "<31>"}, {LogLevel::info, "<30>"}, {LogLevel::error, "<27>"}, {LogLevel::fault, "<26>"}};
    for (const auto& l : levels) {
        log.write(l.level, "x");
        EXPECT_EQ(receive().substr(0, 4), l.priority);
    }
}

TEST_F(SystemLogTest, ALongLineIsCutWhereACharacterBegins) {
    SystemLog log("d", path);
    // The single 'a' puts the three-byte characters at 1, 4, 7 and so on, so byte 2048 falls
    // inside the one that begins at 2047 and the cut must move back by one.
    std::string wide = "a";
    while (wide.size() < SystemLog::maxSystemLogLine + 10) wide += "内";
    log.write(LogLevel::info, wide);
    const std::string received = receive();
    const std::string text = received.substr(received.find("]: ") + 3);
    EXPECT_LE(text.size(), SystemLog::maxSystemLogLine + std::string("…").size());
    EXPECT_TRUE(text.ends_with("内…"));
}

// Cut anywhere across an escape, the line keeps it whole or leaves it out:
// half of one would read back as something else.
TEST_F(SystemLogTest, ALongLineIsNeverCutWithinAnEscape) {
    SystemLog log("d", path);
    for (const std::string raw : {"\u2028", "\xff", "\x1b", "\"", "\\", "\u0085"}) {
        // The line is ` v="ESCAPE"`.
        const std::string quoted = recordLine("", {{"v", raw}});
        const std::string escape = quoted.substr(4, quoted.size() - 5);
        // Moves the first escape through thirteen starting points, from 2036 to 2048, so that the
        // limit falls on each offset within an escape; the longest here has 8 bytes.
        for (std::size_t before = SystemLog::maxSystemLogLine - 12; before <= SystemLog::maxSystemLogLine; ++before) {
            const std::string text(before - 4, 'a');
            std::string value;
            // Eight copies take even a two-byte escape past the limit: 2036 + 16 is 2052. For the
            // backslash they make a run of sixteen, where only an even or odd count before it
            // tells whether one begins an escape.
            for (int i = 0; i < 8; ++i) value += raw;
            const std::string line = recordLine(text, {{"v", value}});
            log.write(LogLevel::info, line);
            const std::string received = receive();
            std::string kept = received.substr(received.find("]: ") + 3);
            ASSERT_TRUE(kept.ends_with("…")) << kept;
            kept.resize(kept.size() - std::string("…").size());
            ASSERT_TRUE(line.starts_with(kept));
            const std::size_t start = text.size() + 4;  // after ` v="`
            if (kept.size() > start) {
                EXPECT_EQ((kept.size() - start) % escape.size(), 0u)
                    << escape << " cut after " << kept.size() << " bytes: " << kept.substr(start);
            }
        }
    }
}

// A log that is gone, refuses or is full costs the caller nothing and loses
// the line; one that comes back gets the next.
TEST_F(SystemLogTest, NeverWaitsForTheLog) {
    SystemLog log("d", path);
    const auto started = std::chrono::steady_clock::now();
    // Nobody reads meanwhile, so once the receiver's queue is full send() must return at once,
    // which the time limit below checks.
    for (int i = 0; i < 20000; ++i) log.write(LogLevel::info, std::string(1000, 'f'));  // far more than it holds
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    while (true) {
        char byte;
        // One byte is enough: recv() takes the whole datagram off the queue and drops the rest.
        if (::recv(receiver.get(), &byte, 1, MSG_DONTWAIT) < 0) break;
    }

    receiver.reset();
    // Closing a bound socket leaves its file, and bind() would fail while that exists.
    std::filesystem::remove(path);
    // The old connection fails, then a new one does as the path is gone. The log is left without a
    // socket, and the next write connects.
    log.write(LogLevel::info, "lost");
    receiver = FileDescriptor(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bindTo(receiver, path);
    log.write(LogLevel::info, "found again");
    EXPECT_TRUE(receive().ends_with("]: found again"));

    SystemLog nowhere("d", directory / "absent");
    nowhere.write(LogLevel::error, "lost");
}

TEST(LogBudget, AFloodCostsAFewLinesAndOneSummaryAWindow) {
    LogBudget budget({.lines = 3, .window = 10s, .kinds = 2});
    const auto start = LogBudget::Clock::time_point() + 1h;
    int written = 0;
    // The calls span 4.999 s, all within one window: 3 pass and 4997 are held.
    for (int i = 0; i < 5000; ++i) written += budget.admit("refused connections of uid 502", start + i * 1ms);
    EXPECT_EQ(written, 3);
    EXPECT_TRUE(budget.admit("refused connections of uid 503", start)) << "another user has a budget of its own";
    EXPECT_TRUE(budget.ended(start + 9s).empty()) << "the window has not ended";

    // Both windows end here, but uid 503 had nothing held back and is dropped without a summary.
    const auto summaries = budget.ended(start + 10s);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaryLine(summaries[0], budget.limits_.window),
              "… and 4,997 more refused connections of uid 502 in the last 10 s");
    EXPECT_TRUE(budget.ended(start + 30s).empty()) << "told once";
    EXPECT_TRUE(budget.admit("refused connections of uid 502", start + 30s)) << "a new window";

    // Beyond the kinds followed at once, newcomers share one budget.
    EXPECT_TRUE(budget.admit("refused connections of uid 503", start + 30s));
    // uid 502 and 503 fill both places, so the hundred newcomers share "other": 3 pass and 97 are
    // held.
    for (int uid = 600; uid < 700; ++uid)
        budget.admit("refused connections of uid " + std::to_string(uid), start + 30s);
    const auto shared = budget.ended(start + 40s);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].kind, "other");
    EXPECT_EQ(shared[0].count, 97u);
}

}  // namespace
}  // namespace velmorandi
