#include "service/log_buffer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace velmorandi {
namespace {

using ::testing::ElementsAre;

TEST(LogBuffer, SplitsEachChunkAtEveryNewlineAndDropsEmptyPieces) {
    LogBuffer log;
    log.append("a\r\nb\n\nc");
    log.append(
        "d\x0B"
        "e\x0C"
        "f\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i\n");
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

TEST(LogBuffer, RecentTextIsCutToTheLastCharacters) {
    LogBuffer log;
    EXPECT_EQ(log.recentText(65536), "");
    log.append("one\ntwo\nthree\n");
    EXPECT_EQ(log.recentText(65536), "one\ntwo\nthree");
    EXPECT_EQ(log.recentText(13), "one\ntwo\nthree");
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
    for (int i = 0; i < 200; ++i) ASSERT_EQ(log.recentText(65536).size(), 65536u);
    // 200 answers of 64 KiB from 12 MB of lines: far below what reading it all would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(LogBuffer, LastErrorsMatchesAnyCaseAndKeepsTheLastFour) {
    LogBuffer log;
    log.append("starting\nFATAL: one\nlistening\nan Error here\nit FaIlEd\nerror again\nfatal at last\n");
    EXPECT_EQ(log.lastErrors(4), "an Error here\nit FaIlEd\nerror again\nfatal at last");
    log.clear();
    log.append("ok\nfine\n");
    EXPECT_EQ(log.lastErrors(4), "");
    log.append("\xEF\xBC\xA5RROR full-width does not fold to ASCII\nFAİLED with a dotted capital I\n");
    EXPECT_EQ(log.lastErrors(4), "");
}

}  // namespace
}  // namespace velmorandi
