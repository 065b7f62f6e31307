#pragma once

// What the fuzz targets share: the input as text, its pieces, the run's
// scratch directory and the check that turns a broken promise into a
// finding. For fuzz targets only; never linked into a program.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/testing.hpp"

namespace velmorandi::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text before the first NUL byte, and the rest after it when there is
// one. JSON and the tools' reports hold no NUL, so it separates two inputs.
inline std::pair<std::string_view, std::optional<std::string_view>> splitAtNul(std::string_view input) {
    const auto nul = input.find('\0');
    if (nul == std::string_view::npos) return {input, std::nullopt};
    return {input.substr(0, nul), input.substr(nul + 1)};
}

// Every piece between NUL bytes, empty ones included.
inline std::vector<std::string_view> piecesAtNul(std::string_view input) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto [head, rest] = splitAtNul(input);
        pieces.push_back(head);
        if (!rest) return pieces;
        input = *rest;
    }
}

// A directory of this run under the system's temporary directory ($TMPDIR),
// removed when the run ends normally. Nothing a target does writes elsewhere.
inline const std::filesystem::path& scratch() {
    static const testing::TemporaryDirectory directory;
    return directory.path();
}

// Ends the run with `promise` when it does not hold, so that the engine
// keeps the input as a finding.
inline void check(bool holds, const char* promise) {
    if (holds) return;
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

}  // namespace velmorandi::fuzz
