#pragma once

// What the test server says to a visitor the core brought: a first line
// from the core tells how the visitor came, then come the visitor's own
// bytes. An HTTP request gets a page, anything else one line of greeting.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi::sim {

struct Visit {
    std::string way;          // "SOCKS5", "HTTP CONNECT", "HTTP proxy", "TUN utun0"
    std::string server;       // the core's selected server
    std::string destination;  // as the visitor asked for it
    std::string client;
};

// The core's first line, without its line feed: four tab-separated fields.
std::optional<Visit> parseVisit(std::string_view line);

// "Hello from the simulated Mac's test server at 203.0.113.10:80. You came
// through the proxy core, server tokyo, by SOCKS5, asking for test.example:80."
std::string greeting(const Visit& visit);

// The whole answer to what the visitor sent so far, or nothing while more
// may come; `ended` once the visitor has closed its side. A request head
// longer than `limit` is answered 431.
std::optional<std::string> answerFor(const Visit& visit, std::string_view bytes, bool ended, std::size_t limit);

}  // namespace velmorandi::sim
