/*
 * Parses the opening bytes of a SOCKS5 or HTTP proxy client and builds the answers to them. The
 * parsers keep no state between calls: each looks at the bytes gathered so far from their start,
 * and a message that is still incomplete has to be passed again with more bytes. A finished
 * message reports its length, so that the caller can tell where the bytes after it begin. Hosts
 * come out in lower case or in inet_ntop's spelling, which lets reach compare them as plain text.
 */
#include "sim/ruvo/proxy_request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "sim/ruvo/test_network.hpp"

namespace velmorandi::sim {
namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool parsePort(std::string_view text, std::uint16_t& port) {
    // Five digits at most keep the value at or below 99999, so the sum cannot overflow before the
    // range check.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool hostCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
}

// "host:port" or "[v6]:port"; `fallback` when the port is left out and
// one is allowed.
bool parseAuthority(std::string_view text, int fallback, Destination& destination) {
    // The destination is written only after its host and port have passed, so a false return
    // leaves it as it was.
    std::string_view host, port;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == text.npos) return false;
        // The bracket at index 0 is skipped: in "[::1]:80" the closing one is at 4, which leaves
        // the three characters "::1".
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        port = rest.empty() ? std::string_view() : rest.substr(1);
        if (!rest.empty() && port.empty()) return false;
    } else {
        const auto colon = text.rfind(':');
        host = colon == text.npos ? text : text.substr(0, colon);
        port = colon == text.npos ? std::string_view() : text.substr(colon + 1);
        // A colon with nothing after it is an error, not a port left out, so "host:" never gets
        // the fallback.
        if (colon != text.npos && port.empty()) return false;
        // The split is at the last colon, so a colon left in the host means an IPv6 address
        // without brackets: "::1" splits into ":" and "1" and is refused.
        if (host.find(':') != host.npos) return false;
    }
    if (host.empty() || host.size() > 255 || !std::all_of(host.begin(), host.end(), hostCharacter)) return false;
    if (port.empty()) {
        // A fallback of 0 means that the port is required.
        if (fallback == 0) return false;
        destination.port = static_cast<std::uint16_t>(fallback);
    } else if (!parsePort(port, destination.port)) {
        return false;
    }
    destination.host = lowered(host);
    return true;
}

bool token(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isupper(c); });
}

}  // namespace

std::string Destination::text() const {
    return (host.find(':') != host.npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// An unknown host is unreachable whatever its port; the test server's host on another port is
// refused.
Reach reach(const Destination& destination) {
    if (destination.host != testnet::serverName && destination.host != testnet::serverAddressText)
        return Reach::unreachable;
    return destination.port == testnet::serverPort ? Reach::served : Reach::refused;
}

SocksGreeting parseSocksGreeting(std::string_view bytes) {
    SocksGreeting greeting;
    if (bytes.size() < 2) return greeting;
    if (bytes[0] != 5) return {SocksGreeting::invalid, 0};
    const std::size_t count = static_cast<unsigned char>(bytes[1]);
    if (count == 0) return {SocksGreeting::invalid, 0};
    // The second byte counts the method bytes that follow: 05 02 00 02 is complete at four bytes,
    // and its method 0, no authentication, is accepted.
    if (bytes.size() < 2 + count) return greeting;
    const auto methods = bytes.substr(2, count);
    greeting.length = 2 + count;
    greeting.result = methods.find('\0') != methods.npos ? SocksGreeting::accepted : SocksGreeting::noAcceptableMethod;
    return greeting;
}

SocksRequest parseSocksRequest(std::string_view bytes) {
    SocksRequest request;
    if (bytes.size() < 4) return request;
    // The command in bytes[1] is judged last, so an unsupported one still comes back with its
    // length and destination filled in.
    if (bytes[0] != 5 || bytes[2] != 0) return {SocksRequest::invalid, 0, {}};
    const auto type = static_cast<unsigned char>(bytes[3]);
    std::size_t addressLength = 0, at = 4;
    if (type == 1) {
        addressLength = 4;
    } else if (type == 4) {
        addressLength = 16;
    } else if (type == 3) {
        if (bytes.size() < 5) return request;
        addressLength = static_cast<unsigned char>(bytes[4]);
        at = 5;
        if (addressLength == 0) return {SocksRequest::invalid, 0, {}};
    } else {
        // The address length of an unknown type cannot be known, so no message length is set here.
        request.result = SocksRequest::addressTypeNotSupported;
        return request;
    }
    // The two extra bytes are the port. For the 12-letter name test.example the whole request is 5
    // + 12 + 2 = 19 bytes.
    if (bytes.size() < at + addressLength + 2) return request;
    const auto address = bytes.substr(at, addressLength);
    request.length = at + addressLength + 2;
    // The high byte comes first: 0x1F 0x90 is 31 * 256 + 144 = 8080. The casts keep bytes from
    // 0x80 up from being sign-extended.
    request.destination.port = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + addressLength]) << 8 |
                                                          static_cast<unsigned char>(bytes[at + addressLength + 1]));
    if (type == 3) {
        Destination named;
        // The made-up port 1 lets parseAuthority check and lower the name; only the host is taken
        // over, and the port read above stays.
        if (!parseAuthority(std::string(address) + ":1", 0, named)) return {SocksRequest::invalid, request.length, {}};
        request.destination.host = named.host;
    } else {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(type == 1 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
        request.destination.host = text;
    }
    request.result = bytes[1] == 1 ? SocksRequest::connect : SocksRequest::commandNotSupported;
    return request;
}

std::string socksReply(std::uint8_t code) {
    return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
}

HttpRequest parseHttpHead(std::string_view bytes, std::size_t limit) {
    HttpRequest request;
    auto end = bytes.find("\r\n\r\n");
    std::size_t endLength = 4;
    const auto bare = bytes.find("\n\n");
    // Lines may end in a bare line feed too; whichever blank line comes first ends the head.
    if (bare != bytes.npos && (end == bytes.npos || bare < end)) end = bare, endLength = 2;
    if (end == bytes.npos || end + endLength > limit) {
        // A complete head that is longer than the limit also lands here, and is then tooLarge
        // because the buffer holds more than the limit.
        request.kind = bytes.size() >= limit ? HttpRequest::tooLarge : HttpRequest::needMore;
        // A request line that cannot be one fails at once, without waiting
        // for the rest.
        const auto firstEnd = bytes.find('\n');
        const auto first = bytes.substr(0, firstEnd);
        const auto space = first.find(' ');
        const auto method = first.substr(0, space);
        // An empty or half-received method passes, since more letters may follow; it fails once a
        // space or line end shows that it is over. This verdict replaces both needMore and
        // tooLarge.
        const bool methodSoFar = method.size() <= 16 && std::all_of(method.begin(), method.end(),
                                                                    [](unsigned char c) { return std::isupper(c); });
        const bool methodEnded = space != first.npos || firstEnd != bytes.npos;
        if (!methodSoFar || (methodEnded && method.empty()) || (firstEnd != bytes.npos && space == first.npos))
            request.kind = HttpRequest::bad;
        return request;
    }
    request.length = end + endLength;
    const auto lineEnd = bytes.find('\n');
    std::string_view line = bytes.substr(0, lineEnd);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find(' '), second = line.rfind(' ');
    // The first and the last space bound the target, so with a single space there is no version.
    if (first == line.npos || first == second) return {HttpRequest::bad, request.length, {}, {}};
    const auto method = line.substr(0, first), target = line.substr(first + 1, second - first - 1),
               version = line.substr(second + 1);
    if (!token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return {HttpRequest::bad, request.length, {}, {}};

    if (method == "CONNECT") {
        if (!parseAuthority(target, 0, request.destination)) return {HttpRequest::bad, request.length, {}, {}};
        request.kind = HttpRequest::connect;
        return request;
    }
    // substr stops at the end of a short target, so anything under seven characters fails the
    // comparison, and the cut below stays in range.
    if (lowered(target.substr(0, 7)) != "http://") return {HttpRequest::notAbsolute, request.length, {}, {}};
    const auto rest = target.substr(7);
    const auto slash = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, slash);
    std::string path(slash == rest.npos ? "/" : rest.substr(slash));
    if (path[0] != '/') path.insert(0, "/");
    if (authority.find('@') != authority.npos || !parseAuthority(authority, 80, request.destination))
        return {HttpRequest::bad, request.length, {}, {}};
    request.kind = HttpRequest::forward;
    // The request line is rebuilt with the path alone; the header lines and the blank line are
    // copied unchanged. Body bytes already in the buffer lie beyond length and are left to the
    // caller.
    request.forwarded = std::string(method) + " " + path + " " + std::string(version) + "\r\n" +
                        std::string(bytes.substr(lineEnd + 1, request.length - lineEnd - 1));
    return request;
}

std::string httpAnswer(int status, std::string_view reason, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace velmorandi::sim
