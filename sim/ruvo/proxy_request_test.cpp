/*
 * Feeds byte strings to the proxy request parsers and compares the results, with no socket and no
 * core process. Each test walks a table: reach() gets destinations, the SOCKS5 parsers get
 * greetings and then requests, and parseHttpHead gets whole, partial and malformed heads. The
 * cases share no state, so a new input needs just one more row.
 */
#include "sim/ruvo/proxy_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorandi::sim {
namespace {

using namespace std::string_literals;

TEST(ProxyRequest, OnlyTheTestServerIsInReach) {
    const struct {
        Destination destination;
        Reach reach;
    } cases[] = {
        {{"test.example", 80}, Reach::served},     {{"203.0.113.10", 80}, Reach::served},
        {{"test.example", 443}, Reach::refused},   {{"203.0.113.11", 80}, Reach::unreachable},
        {{"example.com", 80}, Reach::unreachable}, {{"2001:db8::10", 80}, Reach::unreachable},
    };
    for (const auto& c : cases) EXPECT_EQ(reach(c.destination), c.reach) << c.destination.text();
}

// A greeting's length leaves out what follows it: 05 02 02 00 and then "rest" gives 4, the
// version, the count and two methods. A count of zero methods is invalid at once, while a count of
// two with one method present asks for more.
TEST(ProxyRequest, ReadsSocks5GreetingsAndRequests) {
    const struct {
        std::string bytes;
        SocksGreeting::Result result;
        std::size_t length;
    } greetings[] = {
        {"\x05"s, SocksGreeting::needMore, 0},
        {"\x05\x02\x00"s, SocksGreeting::needMore, 0},
        {"\x05\x01\x00"s, SocksGreeting::accepted, 3},
        {"\x05\x02\x02\x00rest"s, SocksGreeting::accepted, 4},
        {"\x05\x01\x02"s, SocksGreeting::noAcceptableMethod, 3},
        {"\x05\x00"s, SocksGreeting::invalid, 0},
        {"\x04\x01\x00"s, SocksGreeting::invalid, 0},
    };
    for (const auto& c : greetings) {
        const auto greeting = parseSocksGreeting(c.bytes);
        EXPECT_EQ(greeting.result, c.result) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(greeting.length, c.length) << ::testing::PrintToString(c.bytes);
    }

    // Sixteen bytes of 01 make eight groups of 0x0101, printed as 101.
    const std::string v6(16, '\x01');
    const struct {
        // The s literals keep zero bytes, which would end a C string early. The row with a line
        // feed in its name is joined from two literals, since an "a" right after \x03 would be
        // read as part of the hex escape.
        std::string bytes;
        SocksRequest::Result result;
        std::string destination;
    } requests[] = {
        {"\x05\x01\x00\x01\xcb\x00\x71\x0a\x00\x50"s, SocksRequest::connect, "203.0.113.10:80"},
        {"\x05\x01\x00\x03\x0cTEST.example\x00\x50"s, SocksRequest::connect, "test.example:80"},
        {"\x05\x01\x00\x04"s + v6 + "\x01\xbb"s, SocksRequest::connect, "[101:101:101:101:101:101:101:101]:443"},
        {"\x05\x01\x00\x01\xcb\x00\x71"s, SocksRequest::needMore, ""},
        {"\x05\x01\x00\x03\x0ctest"s, SocksRequest::needMore, ""},
        {"\x05\x02\x00\x01\xcb\x00\x71\x0a\x00\x50"s, SocksRequest::commandNotSupported, "203.0.113.10:80"},
        {"\x05\x03\x00\x01\xcb\x00\x71\x0a\x00\x50"s, SocksRequest::commandNotSupported, "203.0.113.10:80"},
        {"\x05\x01\x00\x09"s, SocksRequest::addressTypeNotSupported, ""},
        {"\x05\x01\x00\x03\x00\x00\x50"s, SocksRequest::invalid, ""},
        {"\x05\x01\x00\x03\x03"s + "a\nb\x00\x50"s, SocksRequest::invalid, ""},
        {"\x05\x01\x01\x01\xcb\x00\x71\x0a\x00\x50"s, SocksRequest::invalid, ""},
        {"\x04\x01\x00\x01\xcb\x00\x71\x0a\x00\x50"s, SocksRequest::invalid, ""},
    };
    for (const auto& c : requests) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const auto request = parseSocksRequest(c.bytes);
        EXPECT_EQ(request.result, c.result);
        // The rows with an unsupported command name a destination too, so the parser must read the
        // address even when it refuses the command. An empty text means the row makes no claim.
        if (!c.destination.empty()) {
            EXPECT_EQ(request.destination.text(), c.destination);
        }
    }
    EXPECT_EQ(socksReply(socks::hostUnreachable), "\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00"s);
}

// In a forwarded head the request line is rewritten with CR LF and the rest stays as it came, so
// the HEAD row keeps its one bare line feed at the end. An http URL without a port means 80, while
// CONNECT must name one.
TEST(ProxyRequest, ReadsHttpHeads) {
    const struct {
        std::string bytes;
        HttpRequest::Kind kind;
        std::string destination;
        std::string forwarded;
    } cases[] = {
        {"CONNECT test.example:80 HTTP/1.1\r\nHost: test.example:80\r\n\r\nearly", HttpRequest::connect,
         "test.example:80", ""},
        {"CONNECT [2001:db8::10]:80 HTTP/1.1\r\n\r\n", HttpRequest::connect, "[2001:db8::10]:80", ""},
        {"GET http://Test.Example/a?b HTTP/1.1\r\nHost: test.example\r\n\r\n", HttpRequest::forward, "test.example:80",
         "GET /a?b HTTP/1.1\r\nHost: test.example\r\n\r\n"},
        {"HEAD http://203.0.113.10:8080 HTTP/1.0\n\n", HttpRequest::forward, "203.0.113.10:8080",
         "HEAD / HTTP/1.0\r\n\n"},
        {"GET http://test.example/ HTTP/1.1\r\nHost: x\r\n", HttpRequest::needMore, "", ""},
        {"GE", HttpRequest::needMore, "", ""},
        {"GET / HTTP/1.1\r\n\r\n", HttpRequest::notAbsolute, "", ""},
        {"GET https://test.example/ HTTP/1.1\r\n\r\n", HttpRequest::notAbsolute, "", ""},
        {"CONNECT test.example HTTP/1.1\r\n\r\n", HttpRequest::bad, "", ""},
        {"CONNECT test.example:0 HTTP/1.1\r\n\r\n", HttpRequest::bad, "", ""},
        {"CONNECT test.example:65536 HTTP/1.1\r\n\r\n", HttpRequest::bad, "", ""},
        {"CONNECT a b:80 HTTP/1.1\r\n\r\n", HttpRequest::bad, "", ""},
        {"GET http://user@test.example/ HTTP/1.1\r\n\r\n", HttpRequest::bad, "", ""},
        {"GET http://test.example/ HTTP/2\r\n\r\n", HttpRequest::bad, "", ""},
        // Bytes that begin no request line fail before their end comes.
        {"hello", HttpRequest::bad, "", ""},
        {"\x16\x03\x01", HttpRequest::bad, "", ""},
        {"GET\r\n", HttpRequest::bad, "", ""},
        {"GET http://test.example/ HTTP/1.1\r\nX: " + std::string(100, 'x'), HttpRequest::tooLarge, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // The complete heads fit into 64 bytes; the last row reaches 138 without an empty line and
        // is too large.
        const auto request = parseHttpHead(c.bytes, 64);
        EXPECT_EQ(request.kind, c.kind);
        if (!c.destination.empty()) {
            EXPECT_EQ(request.destination.text(), c.destination);
        }
        if (!c.forwarded.empty()) {
            EXPECT_EQ(request.forwarded, c.forwarded);
        }
    }
}

}  // namespace
}  // namespace velmorandi::sim
