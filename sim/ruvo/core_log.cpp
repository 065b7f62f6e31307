/*
 * Formats log lines with a UTC time stamp and writes them at a bounded rate. Once a second has
 * passed, the next write opens a new window; messages beyond a window's quota are counted in
 * leftOut_, and that count goes out before the next message that gets through.
 */
#include "sim/ruvo/core_log.hpp"

#include <ctime>

namespace velmorandi::sim {

std::string coreLogLine(std::chrono::system_clock::time_point when, std::string_view level, std::string_view message) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[40];
    const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // Digit by digit keeps the leading zeros: 47 ms gives 0, 4 and 7.
    std::string line = "time=\"" + std::string(stamp, length) + "." + std::to_string(milliseconds % 1000 / 100) +
                       std::to_string(milliseconds % 100 / 10) + std::to_string(milliseconds % 10) +
                       "Z\" level=" + std::string(level) + " msg=\"";
    for (const char c : message) {
        if (c == '"' || c == '\\') line += '\\';
        // Without the cast, bytes from 0x80 up could compare as negative and UTF-8 text would turn
        // into '?'.
        line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    }
    return line + "\"";
}

void CoreLog::write(std::string_view level, std::string_view message) {
    // The steady clock measures the window, so setting the system time cannot stretch or shorten
    // it.
    const auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
        windowStart_ = now;
        inWindow_ = 0;
    }
    if (inWindow_ >= perSecond_) {
        ++leftOut_;
        return;
    }
    ++inWindow_;
    const auto wall = std::chrono::system_clock::now();
    if (leftOut_ > 0) {
        stream_ << coreLogLine(wall, "info", std::to_string(leftOut_) + " more connections not logged") << "\n";
        leftOut_ = 0;
    }
    stream_ << coreLogLine(wall, level, message) << std::endl;
}

}  // namespace velmorandi::sim
