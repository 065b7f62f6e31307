// Prints the README's list of the record's lines from record_lines.hpp, so
// that the two cannot drift apart (the test readme.record compares them).
#include <cstdio>
#include <string_view>

#include "service/record_lines.hpp"

namespace {

std::string_view levelName(velmorandi::LogLevel level) {
    switch (level) {
        case velmorandi::LogLevel::debug:
            return "debug";
        case velmorandi::LogLevel::info:
            return "info";
        case velmorandi::LogLevel::notice:
            return "notice";
        case velmorandi::LogLevel::error:
            return "error";
        case velmorandi::LogLevel::fault:
            return "fault";
    }
    return "?";
}

}  // namespace

int main(int argc, char**) {
    if (argc != 1) {
        std::fputs("usage: record_lines_table\n", stderr);
        return 64;
    }
    std::puts("| about | line | level | kept for the owner |");
    std::puts("|---|---|---|---|");
    std::string_view about;
    for (const auto& [listed, line] : velmorandi::recordLines) {
        // What the lines are about is told once, beside the first of them.
        const std::string_view shown = listed == about ? std::string_view() : listed;
        const std::string_view level = levelName(line.level);
        const char* forOwner = line.forOwner == velmorandi::ForOwner::kept ? "kept" : "";
        std::printf("| %.*s | `%.*s` | %.*s | %s |\n", static_cast<int>(shown.size()), shown.data(),
                    static_cast<int>(line.text.size()), line.text.data(), static_cast<int>(level.size()), level.data(),
                    forOwner);
        about = listed;
    }
    return 0;
}
