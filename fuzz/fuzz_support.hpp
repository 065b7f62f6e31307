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
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/testing/testing.hpp"

namespace velmorandi::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input as pieces, read one after another as FuzzedDataProvider reads
// a string of random length: two backslashes stand for one, a backslash and
// any other byte end the piece. Every byte value, NUL included, can reach a
// piece. A seed file writes each piece with its backslashes doubled and
// ends it with a backslash and a line feed.
inline std::vector<std::string> pieces(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::string> result;
    while (provider.remaining_bytes() > 0) result.push_back(provider.ConsumeRandomLengthString());
    return result;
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
