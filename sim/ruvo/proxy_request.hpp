#pragma once

// What a client of the mixed port asks for, read from the bytes it has sent
// so far: SOCKS5 (its first byte is 5) or HTTP, CONNECT or an absolute-form
// request. Pure functions, so that every hostile form can be tested alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmorandi::sim {

struct Destination {
    std::string host;
    std::uint16_t port = 0;

    // "host:port", an IPv6 address in brackets.
    std::string text() const;
};

// Whether the simulated Mac reaches a destination: only the test server.
enum class Reach { served, refused, unreachable };
Reach reach(const Destination& destination);

// The greeting: version, method count, methods.
struct SocksGreeting {
    enum Result { needMore, invalid, noAcceptableMethod, accepted } result = needMore;
    std::size_t length = 0;  // bytes it took, when complete
};
SocksGreeting parseSocksGreeting(std::string_view bytes);

// The request after it: version, command, reserved, address type, address, port.
struct SocksRequest {
    enum Result { needMore, invalid, commandNotSupported, addressTypeNotSupported, connect } result = needMore;
    std::size_t length = 0;
    Destination destination;
};
SocksRequest parseSocksRequest(std::string_view bytes);

// A reply with the given code and an all-zero bound address.
std::string socksReply(std::uint8_t code);
namespace socks {
constexpr std::uint8_t succeeded = 0, generalFailure = 1, notAllowed = 2, hostUnreachable = 4, connectionRefused = 5,
                       commandNotSupported = 7, addressTypeNotSupported = 8;
}

// An HTTP request head, complete once an empty line ends it.
struct HttpRequest {
    enum Kind { needMore, tooLarge, bad, notAbsolute, connect, forward } kind = needMore;
    std::size_t length = 0;  // of the head, its empty line included
    Destination destination;
    std::string forwarded;  // for forward: the head with an origin-form request line
};
HttpRequest parseHttpHead(std::string_view bytes, std::size_t limit);

// A whole answer with a plain-text body, after which the connection closes.
std::string httpAnswer(int status, std::string_view reason, std::string_view body);

}  // namespace velmorandi::sim
