/*
 * Exercises LogBuffer through its public calls: text goes in by append, and what was stored comes
 * back through snapshot, recentText and lastErrors. The first tests pin down splitting, the line
 * and byte bounds and the cut of long lines; later ones pin down where a reply may be cut and
 * which lines count as failures. Two tests measure time, one of them with a writer thread running
 * against the reader. Every buffer is local to a test or to one table case, so no state passes
 * between them.
 */
#include "service/log_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "platform/formats/text.hpp"

namespace velmorandi {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// `times` counts units, not bytes: a two-byte letter repeated 40,000 times gives 80,000 bytes.
std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

// Lossy decoding changes only invalid sequences, so text that comes back unchanged was valid. A
// U+FFFD already in the text is valid and passes.
bool validUTF8(const std::string& text) {
    return decodeUTF8Lossy(text) == text;
}

TEST(LogBuffer, SplitsEachChunkAtEveryNewlineAndDropsEmptyPieces) {
    LogBuffer log;
    // Whether CR LF is taken as one break or two, no line may come of it: an empty piece between
    // the two would be dropped like the one between the two line feeds.
    log.append("a\r\nb\n\nc");
    // The literal is in pieces because a hex escape takes every hex digit after it: "\x0Be" would
    // be read as one oversized escape. The separators are vertical tab, form feed, U+0085, U+2028
    // and U+2029.
    log.append(
        "d\x0B"
        "e\x0C"
        "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n");
    // No newline ends this chunk, yet its text is stored at once as a line; the next chunk does
    // not join it.
    log.append("half of a li");
    log.append("ne\n");
    log.append("\xFF bad\n\n\n");
    EXPECT_THAT(log.snapshot(),
                ElementsAre("a", "b", "c", "d", "e", "f", "g", "h", "i", "half of a li", "ne", "\xEF\xBF\xBD bad"));
}

TEST(LogBuffer, KeepsTheLast2000Lines) {
    LogBuffer log;
    std::string chunk;
    for (int i = 0; i < 2500; ++i) chunk += "line " + std::to_string(i) + "\n";
    log.append(chunk);
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.front(), "line 500");
    EXPECT_EQ(lines.back(), "line 2499");
    log.clear();
    EXPECT_TRUE(log.snapshot().empty());
}

TEST(LogBuffer, KeepsAtMostTheByteBoundOfText) {
    const struct {
        // `kept` is how many of the newest lines should survive: the line bound or, for longer
        // lines, the byte bound divided by the line size, rounded down.
        std::size_t lineBytes, lines, kept;
    } cases[] = {
        {100, 2500, 2000},                           // the line bound alone
        {5000, 2000, maxLogBytes / 5000},            // 10 MB of lines
        {16 << 10, 1000, maxLogBytes / (16 << 10)},  // 16 MiB of lines
        {maxLogLineBytes, 300, maxLogBytes / maxLogLineBytes},
    };
    for (const auto& c : cases) {
        LogBuffer log;
        for (std::size_t i = 0; i < c.lines; ++i) {
            std::string line = "line " + std::to_string(i) + " ";
            // Pads the line to exactly lineBytes. The line feed added below is not stored and does
            // not count towards the bytes.
            line.resize(c.lineBytes, 'x');
            log.append(line + "\n");
        }
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), c.kept) << c.lineBytes << "-byte lines";
        EXPECT_TRUE(lines.front().starts_with("line " + std::to_string(c.lines - c.kept) + " "))
            << "oldest dropped first";
        EXPECT_TRUE(lines.back().starts_with("line " + std::to_string(c.lines - 1) + " "));
        std::size_t bytes = 0;
        for (const auto& line : lines) bytes += line.size();
        EXPECT_LE(bytes, maxLogBytes);
    }
}

TEST(LogBuffer, CutsALongLineAtACharacterBoundaryAndMarksIt) {
    // A cut line has this many bytes for its own text, because the mark must fit inside
    // maxLogLineBytes too.
    const std::size_t budget = maxLogLineBytes - LogBuffer::cutMark.size();
    const std::string mark(LogBuffer::cutMark);
    const std::string acute = "\xCC\x81";  // a combining mark
    const std::string a(budget, 'a');
    // Where the cut would split a character, the whole character goes: the accent after the last
    // 'a' does not fit, so that 'a' is dropped with it and budget - 1 letters stay. The last case
    // is a single character too long to keep whole, so it is cut between code points instead: one
    // byte for the 'e', then as many two-byte accents as fit.
    const struct {
        const char* name;
        std::string line, kept;
    } cases[] = {
        {"at the bound", std::string(maxLogLineBytes, 'a'), std::string(maxLogLineBytes, 'a')},
        {"one byte over", std::string(maxLogLineBytes + 1, 'a'), a + mark},
        {"a million bytes", std::string(1'000'000, 'a'), a + mark},
        {"two-byte letters", repeated("\xC3\xA9", 40'000), repeated("\xC3\xA9", budget / 2) + mark},
        {"invalid UTF-8, three bytes a byte", std::string(maxLogLineBytes, '\xFF'),
         repeated("\uFFFD", budget / 3) + mark},
        {"a combining mark right at the cut", a + acute + "bbbb", a.substr(1) + mark},
        {"an emoji across the cut", a.substr(2) + "\xF0\x9F\x98\x80" + "bbbb", a.substr(2) + mark},
        {"one character longer than the bound", "e" + repeated(acute, 40'000),
         "e" + repeated(acute, (budget - 1) / 2) + mark},
    };
    for (const auto& c : cases) {
        LogBuffer log;
        log.append(c.line + "\n" + "next\n");
        const auto lines = log.snapshot();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes rather than two very
        // long strings.
        EXPECT_TRUE(lines[0] == c.kept) << c.name << ": " << lines[0].size() << " bytes kept, not " << c.kept.size();
        EXPECT_LE(lines[0].size(), maxLogLineBytes) << c.name;
        EXPECT_TRUE(validUTF8(lines[0])) << c.name;
        EXPECT_EQ(lines[1], "next") << c.name;
        if (lines[0].ends_with(mark)) {
            // One for the mark, one for the line feed and four for "next" make six. The case at
            // the bound is uncut and skips this.
            EXPECT_EQ(log.recentText(6), mark + "\nnext") << c.name << ": the mark is a character";
        }
    }
}

TEST(LogBuffer, RecentTextKeepsTheNewestBytesAtACharacterBoundary) {
    // The joined text of the first three cases is 13 bytes, with no line feed at its end. In the
    // case of two accented letters, three bytes each, a limit of 5 would leave a bare accent in
    // front, so only one letter is returned.
    const struct {
        const char* name;
        std::string chunk;
        std::size_t characters, bytes;
        std::string text;
    } cases[] = {
        {"whole lines fit", "one\ntwo\nthree\n", 65536, 9, "two\nthree"},
        {"cut inside a line", "one\ntwo\nthree\n", 65536, 8, "wo\nthree"},
        {"the line feed after a dropped line", "one\ntwo\nthree\n", 65536, 6, "\nthree"},
        {"never inside a character",
         "e\xCC\x81"
         "e\xCC\x81\n",
         65536, 5, "e\xCC\x81"},
        {"characters bind first", "abc\xC3\xA9\n", 2, 65536, "c\xC3\xA9"},
        {"bytes bind first", "abc\xC3\xA9\n", 4, 2, "\xC3\xA9"},
        {"nothing fits", "\xE4\xB8\xAD\n", 65536, 2, ""},
    };
    for (const auto& c : cases) {
        LogBuffer log;
        log.append(c.chunk);
        EXPECT_EQ(log.recentText(c.characters, c.bytes), c.text) << c.name;
    }
}

TEST(LogBuffer, LogsOfCombiningMarksFitTheReplyBytes) {
    // Lines of one letter and many combining marks: few characters, many bytes.
    const struct { std::size_t marks, lines; } cases[] = {{500'000, 40}, {32'000, 200}, {1'000, 2000}, {3, 20'000}};
    for (const auto& c : cases) {
        LogBuffer log;
        const std::string line = "b" + repeated("\xCC\x81", c.marks) + "\n";
        for (std::size_t i = 0; i < c.lines; ++i) log.append(line);
        // The expected text is built from the stored lines, not the input, since long lines were
        // cut and old ones dropped on arrival.
        const auto lines = log.snapshot();
        std::string all;
        for (const auto& kept : lines) all += (all.empty() ? "" : "\n") + kept;

        const std::string text = log.recentText(logsReplyCharacters, maxLogsReplyBytes);
        const std::string name = std::to_string(c.marks) + " marks a line";
        EXPECT_LE(text.size(), maxLogsReplyBytes) << name;
        // The reply may fall short of its limit by less than one character, and no character is
        // longer than a stored line, hence the allowance of maxLogLineBytes.
        EXPECT_GE(text.size(), std::min(all.size(), maxLogsReplyBytes - maxLogLineBytes)) << name;
        ASSERT_TRUE(all.ends_with(text)) << name << ": the newest text is kept";
        // A reply that began with a combining mark would have been cut inside a character.
        EXPECT_TRUE(text.starts_with("b") || text.starts_with("\n") || text.starts_with(LogBuffer::cutMark))
            << name << ": cut where a character begins";
    }
}

TEST(LogBuffer, RecentTextIsCutToTheLastCharacters) {
    LogBuffer log;
    EXPECT_EQ(log.recentText(65536), "");
    log.append("one\ntwo\nthree\n");
    EXPECT_EQ(log.recentText(65536), "one\ntwo\nthree");
    EXPECT_EQ(log.recentText(13), "one\ntwo\nthree");
    // The whole text is 3 + 1 + 3 + 1 + 5 = 13 characters, so a limit of 12 costs the first
    // letter.
    EXPECT_EQ(log.recentText(12), "ne\ntwo\nthree");
    EXPECT_EQ(log.recentText(10), "\ntwo\nthree") << "the line feed after a dropped line counts";
    EXPECT_EQ(log.recentText(9), "two\nthree");
    EXPECT_EQ(log.recentText(3), "ree");
}

TEST(LogBuffer, CountsUserPerceivedCharacters) {
    LogBuffer log;
    // e with a combining acute, a family emoji joined by zero-width joiners,
    // a flag of two regional indicators, then CJK: six characters in all.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    log.append("e\xCC\x81" + family +
               "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
               "\xE4\xB8\xAD\xE6\x96\x87x\n");
    EXPECT_EQ(log.recentText(6), "e\xCC\x81" + family +
                                     "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
                                     "\xE4\xB8\xAD\xE6\x96\x87x");
    EXPECT_EQ(log.recentText(5), family +
                                     "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
                                     "\xE4\xB8\xAD\xE6\x96\x87x");
    // Going from five to four removes the whole family emoji, 18 bytes in five code points, in one
    // step.
    EXPECT_EQ(log.recentText(4),
              "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5"
              "\xE4\xB8\xAD\xE6\x96\x87x");
    EXPECT_EQ(log.recentText(1), "x");
}

TEST(LogBuffer, RecentTextCostsWhatItReturns) {
    LogBuffer log;
    const std::string line(6000, 'x');
    for (int i = 0; i < 2000; ++i) log.append(line + "\n");
    const auto started = std::chrono::steady_clock::now();
    // With line feeds counted, ten lines give 60,010 characters, so each answer needs only the
    // newest eleven.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(log.recentText(65536).size(), 65536u);
    // 200 answers of 64 KiB from 8 MiB of lines: far below what reading it all would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Milliseconds of the slowest of `times` calls.
template <typename Call>
double slowest(int times, Call call) {
    // The worst call is kept rather than an average, so a single stall is enough to fail a bound.
    double worst = 0;
    for (int i = 0; i < times; ++i) {
        const auto started = Clock::now();
        call();
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    return worst;
}

// A core that prints hundreds of megabytes, read by the reader thread in
// chunks: "logs" and "startup-error" answer quickly while it prints and after.
TEST(LogBuffer, AnswersQuicklyWhateverTheCorePrinted) {
#ifdef NDEBUG
    constexpr std::size_t megabytes = 300;
    constexpr double bound = 50;
#else  // the sanitizer build: the same state, less of the work to get there
    constexpr std::size_t megabytes = 30;
    constexpr double bound = 500;
#endif
    // While it prints, the printing thread competes for a processor too.
    constexpr double boundWhile = 5 * bound;
    const struct {
        const char* name;
        std::string chunk;
    } floods[] = {
        {"lines of 1,000,000 bytes", "error: " + std::string(1'000'000 - 8, 'x') + "\n"},
        {"64 KiB reads of one long line", "error: " + std::string((64 << 10) - 7, 'y')},
        {"invalid UTF-8 without line feeds", std::string(64 << 10, '\xFF')},
        {"combining marks", "b" + repeated("\xCC\x81", 500'000) + "\n"},
    };
    for (const auto& flood : floods) {
        LogBuffer log;
        // Rounded down: 300 MB in chunks of 64 KiB makes 4577 appends.
        const std::size_t chunks = megabytes * 1'000'000 / flood.chunk.size();
        std::atomic<bool> done = false;
        const auto started = Clock::now();
        // The thread uses log, chunks and done by reference, so it must be joined before they go
        // out of scope. Nothing up to the join may return early, as an ASSERT would: destroying a
        // joinable std::thread ends the process.
        std::thread core([&] {
            for (std::size_t i = 0; i < chunks; ++i) log.append(flood.chunk);
            done = true;
        });
        double logsWhile = 0, errorsWhile = 0;
        while (!done) {
            logsWhile =
                std::max(logsWhile, slowest(1, [&] { log.recentText(logsReplyCharacters, maxLogsReplyBytes); }));
            errorsWhile = std::max(errorsWhile, slowest(1, [&] { log.lastErrors(startupErrorLines); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Joined before the later timings, so the "after" figures are measured without a competing
        // writer.
        core.join();
        const double appending = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        const double logsAfter = slowest(
            20, [&] { EXPECT_LE(log.recentText(logsReplyCharacters, maxLogsReplyBytes).size(), maxLogsReplyBytes); });
        const double errorsAfter = slowest(20, [&] { log.lastErrors(startupErrorLines); });
        std::cout << "      " << flood.name << ": " << megabytes << " MB appended in " << appending
                  << " ms; slowest logs " << logsWhile << " ms while, " << logsAfter
                  << " ms after; slowest startup-error " << errorsWhile << " ms while, " << errorsAfter
                  << " ms after\n";
        EXPECT_LT(logsAfter, bound) << flood.name;
        EXPECT_LT(errorsAfter, bound) << flood.name;
        EXPECT_LT(logsWhile, boundWhile) << flood.name;
        EXPECT_LT(errorsWhile, boundWhile) << flood.name;
    }
}

TEST(LogBuffer, LastErrorsMatchesAnyCaseAndKeepsTheLastFour) {
    LogBuffer log;
    // Five lines match; asking for four drops the oldest, "FATAL: one".
    log.append("starting\nFATAL: one\nlistening\nan Error here\nit FaIlEd\nerror again\nfatal at last\n");
    EXPECT_EQ(log.lastErrors(4), "an Error here\nit FaIlEd\nerror again\nfatal at last");
    log.clear();
    log.append("ok\nfine\n");
    EXPECT_EQ(log.lastErrors(4), "");
    log.append("\xEF\xBC\xA5RROR full-width does not fold to ASCII\nFAİLED with a dotted capital I\n");
    EXPECT_EQ(log.lastErrors(4), "");
    // The filler alone reaches the bound, so "error" lies in the part cut off on arrival.
    log.append(std::string(maxLogLineBytes, 'x') + " error in the part that is dropped\n");
    EXPECT_EQ(log.lastErrors(4), "") << "what is kept is what is searched";
}

}  // namespace
}  // namespace velmorandi
