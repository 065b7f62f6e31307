/*
 * Reads the line that describes a visitor and decides what to send back for the bytes received so
 * far. answerFor() keeps no state: it takes the whole input again at each call and returns nothing
 * until it can decide. methodOf() splits HTTP from plain text, and both ways lead to the text
 * greeting() makes from the Visit.
 */
#include "sim/testserver/answer.hpp"

#include <algorithm>
#include <cctype>

#include "sim/ruvo/test_network.hpp"

namespace velmorandi::sim {
namespace {

// Content-Length counts the body even when it is left out, so HEAD gets the same headers as GET.
std::string http(int status, std::string_view reason, std::string_view body, bool withBody) {
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (withBody ? std::string(body) : std::string());
}

// The method of an HTTP request line, or "" when the bytes do not begin one.
std::string_view methodOf(std::string_view bytes) {
    const auto space = bytes.find(' ');
    // A partial "GET" without its space is not yet a method, so answerFor() goes on waiting for
    // more.
    if (space == bytes.npos || space == 0 || space > 16) return {};
    const auto method = bytes.substr(0, space);
    return std::all_of(method.begin(), method.end(), [](unsigned char c) { return std::isupper(c); })
               ? method
               : std::string_view();
}

}  // namespace

std::optional<Visit> parseVisit(std::string_view line) {
    Visit visit;
    std::string* fields[] = {&visit.way, &visit.server, &visit.destination, &visit.client};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The first three fields end at a tab and the last at the end of the line; an empty field
        // refuses the line.
        const auto end = i < 3 ? line.find('\t', start) : line.size();
        if (end == line.npos || end == start) return std::nullopt;
        *fields[i] = std::string(line.substr(start, end - start));
        start = end + 1;
    }
    if (visit.client.find('\t') != std::string::npos) return std::nullopt;
    for (const auto* field : fields)
        if (std::any_of(field->begin(), field->end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            return std::nullopt;
    return visit;
}

std::string greeting(const Visit& visit) {
    return "Hello from the simulated Mac's test server at " + std::string(testnet::serverAddressText) + ":" +
           std::to_string(testnet::serverPort) + ". You came through the proxy core, server " + visit.server + ", by " +
           visit.way + ", asking for " + visit.destination + ".\n";
}

std::optional<std::string> answerFor(const Visit& visit, std::string_view bytes, bool ended, std::size_t limit) {
    const auto method = methodOf(bytes);
    if (method.empty()) {
        // Plain text is answered at its first line feed, at the limit or when the visitor closes,
        // even if nothing was sent.
        if (bytes.find('\n') == bytes.npos && bytes.size() < limit && !ended) return std::nullopt;
        return greeting(visit);
    }
    // An empty line ends the head, whether lines end in CR LF or in bare line feeds.
    const bool complete = bytes.find("\r\n\r\n") != bytes.npos || bytes.find("\n\n") != bytes.npos;
    if (!complete) {
        if (bytes.size() >= limit)
            return http(431, "Request Header Fields Too Large", "The request head is too long.\n", true);
        if (!ended) return std::nullopt;
        return http(400, "Bad Request", "The request head has no end.\n", true);
    }
    return http(200, "OK", greeting(visit), method != "HEAD");
}

}  // namespace velmorandi::sim
