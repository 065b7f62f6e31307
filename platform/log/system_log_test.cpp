#include "platform/log/system_log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>

#include "platform/files/file_descriptor.hpp"
#include "platform/log/log_budget.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

using namespace std::chrono_literals;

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(recordLine("Did it", {{"key", c.value}}), "Did it key=" + c.written) << c.value;
    EXPECT_EQ(recordLine("Started", {{"uid", 501}, {"tun", true}, {"pid", -1}}), "Started uid=501 tun=yes pid=-1");
}

// A receiver at a socket of the test's own, as the system log's is.
class SystemLogTest : public ::testing::Test {
protected:
    SystemLogTest() : receiver(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) { bindTo(receiver, path); }

    static void bindTo(const FileDescriptor& socket, const std::filesystem::path& at) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, at.c_str());
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }

    std::string receive() {
        char buffer[8192];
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
    std::string wide = "a";
    while (wide.size() < SystemLog::maxSystemLogLine + 10) wide += "内";
    log.write(LogLevel::info, wide);
    const std::string received = receive();
    const std::string text = received.substr(received.find("]: ") + 3);
    EXPECT_LE(text.size(), SystemLog::maxSystemLogLine + std::string("…").size());
    EXPECT_TRUE(text.ends_with("内…"));
}

// A log that is gone, refuses or is full costs the caller nothing and loses
// the line; one that comes back gets the next.
TEST_F(SystemLogTest, NeverWaitsForTheLog) {
    SystemLog log("d", path);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) log.write(LogLevel::info, std::string(1000, 'f'));  // far more than it holds
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    while (true) {
        char byte;
        if (::recv(receiver.get(), &byte, 1, MSG_DONTWAIT) < 0) break;
    }

    receiver.reset();
    std::filesystem::remove(path);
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
    for (int i = 0; i < 5000; ++i) written += budget.admit("refused connections of uid 502", start + i * 1ms);
    EXPECT_EQ(written, 3);
    EXPECT_TRUE(budget.admit("refused connections of uid 503", start)) << "another user has a budget of its own";
    EXPECT_TRUE(budget.ended(start + 9s).empty()) << "the window has not ended";

    const auto summaries = budget.ended(start + 10s);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaryLine(summaries[0], budget.limits_.window),
              "… and 4,997 more refused connections of uid 502 in the last 10 s");
    EXPECT_TRUE(budget.ended(start + 30s).empty()) << "told once";
    EXPECT_TRUE(budget.admit("refused connections of uid 502", start + 30s)) << "a new window";

    // Beyond the kinds followed at once, newcomers share one budget.
    EXPECT_TRUE(budget.admit("refused connections of uid 503", start + 30s));
    for (int uid = 600; uid < 700; ++uid)
        budget.admit("refused connections of uid " + std::to_string(uid), start + 30s);
    const auto shared = budget.ended(start + 40s);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].kind, "other");
    EXPECT_EQ(shared[0].count, 97u);
}

}  // namespace
}  // namespace velmorandi
