/*
 * Checks the parsing of the core's line through the greeting made from it, and the answers through
 * a table of inputs. Each row gives the bytes so far, whether the visitor has closed, and the
 * expected start of the answer.
 */
#include "sim/testserver/answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorandi::sim {
namespace {

TEST(TestServerAnswer, ReadsTheCoresFirstLine) {
    const auto visit = parseVisit("TUN utun0\ttokyo\t203.0.113.10:80\t192.168.1.23:50514");
    ASSERT_TRUE(visit);
    EXPECT_EQ(greeting(*visit),
              "Hello from the simulated Mac's test server at 203.0.113.10:80. You came through the proxy core, "
              "server tokyo, by TUN utun0, asking for 203.0.113.10:80.\n");
    // In turn: an empty line, three fields, an empty field, five fields, and a control character
    // within a field.
    for (const char* line : {"", "a\tb\tc", "a\t\tc\td", "a\tb\tc\td\te", "a\tb\x01\tc\td"})
        EXPECT_FALSE(parseVisit(line)) << ::testing::PrintToString(std::string(line));
}

TEST(TestServerAnswer, AnswersARequestOrALineOnceItIsComplete) {
    const Visit visit{"SOCKS5", "frankfurt", "test.example:80", "127.0.0.1:1"};
    const std::string page = greeting(visit);
    const struct {
        std::string bytes;
        bool ended;
        std::string answer;  // "" while it waits
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: test.example\r\n", false, ""},
        {"GET / HTTP/1.1\r\nHost: test.example\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page},
        {"HEAD / HTTP/1.0\n\n", false,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
             std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n"},
        {"GET / HTTP/1.1\r\n", true, "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nX: " + std::string(100, 'x'), false, "HTTP/1.1 431 "},
        {"hello", false, ""},
        {"hello\n", false, page},
        {"", true, page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // With a limit of 64, the unfinished first request of 36 bytes still waits, while the one
        // with the long X header has 119 and gets 431.
        const auto answer = answerFor(visit, c.bytes, c.ended, 64);
        if (c.answer.empty()) {
            EXPECT_FALSE(answer);
        } else {
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->substr(0, c.answer.size()), c.answer);
            // Expected texts over 30 characters are whole answers and must match to the end, which
            // proves that HEAD gets no body. The shorter 400 and 431 entries give only the start
            // of the status line.
            if (c.answer.size() > 30) {
                EXPECT_EQ(*answer, c.answer);
            }
        }
    }
}

}  // namespace
}  // namespace velmorandi::sim
