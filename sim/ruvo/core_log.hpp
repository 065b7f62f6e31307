#pragma once

// The core's own lines about traffic, each with its time stamp:
//   time="2026-12-21T21:30:47.123Z" level=info msg="socks5 127.0.0.1:50514 to 203.0.113.10:80 through tokyo"
// Any user decides how many connections there are, so a second holds at
// most `perSecond` of them; the rest are counted in the next line that goes out.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace velmorandi::sim {

std::string coreLogLine(std::chrono::system_clock::time_point when, std::string_view level, std::string_view message);

class CoreLog {
public:
    explicit CoreLog(std::ostream& stream, std::size_t perSecond = 20) : stream_(stream), perSecond_(perSecond) {}

    void info(std::string_view message) { write("info", message); }
    void warning(std::string_view message) { write("warning", message); }

private:
    void write(std::string_view level, std::string_view message);

    std::ostream& stream_;
    std::size_t perSecond_;
    std::chrono::steady_clock::time_point windowStart_{};
    std::size_t inWindow_ = 0, leftOut_ = 0;
};

}  // namespace velmorandi::sim
