// Prints the README's table of limits from the list in limits.hpp, so that
// the two cannot drift apart (the test readme.limits compares them); with
// --mdoc, the same list for the daemon's manual page (the test man.limits).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/limits.hpp"

namespace {

std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string amount(const velmorandi::Limit& limit) {
    if (limit.unit == "bytes") {
        for (const auto& [size, name] : {std::pair{std::uint64_t{1} << 20, "MiB"}, std::pair{std::uint64_t{1} << 10, "KiB"}})
            if (limit.value >= size && limit.value % size == 0) return grouped(limit.value / size) + " " + name;
    }
    if (limit.unit == "ms" && limit.value % 1000 == 0) return grouped(limit.value / 1000) + " s";
    return grouped(limit.value) + (limit.unit.empty() ? "" : " " + std::string(limit.unit));
}

}  // namespace

// One tagged list item per limit; the texts hold no request or escape
// character of the manual page language.
void printMdoc() {
    std::puts(".Bl -tag -width Ds");
    for (const auto& limit : velmorandi::limits)
        std::printf(".It \"%.*s: %s\"\n%.*s.\n", static_cast<int>(limit.what.size()), limit.what.data(),
                    amount(limit).c_str(), static_cast<int>(limit.why.size()), limit.why.data());
    std::puts(".El");
}

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--mdoc") {
        printMdoc();
        return 0;
    }
    if (argc != 1) {
        std::fputs("usage: limits_table [--mdoc]\n", stderr);
        return 64;
    }
    std::puts("| limit | value | why |");
    std::puts("|---|---|---|");
    for (const auto& limit : velmorandi::limits)
        std::printf("| %.*s | %s | %.*s |\n", static_cast<int>(limit.what.size()), limit.what.data(),
                    amount(limit).c_str(), static_cast<int>(limit.why.size()), limit.why.data());
    return 0;
}
