#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmorandi::sha256_blocks {

// The compression function of SHA-256 over `count` 64-byte blocks: two
// implementations of it, the second using the processor's SHA instructions,
// so that each can be checked against the other.
using State = std::array<std::uint32_t, 8>;

void portable(State& state, const unsigned char* blocks, std::size_t count);

// Whether this processor has the instructions `accelerated` needs.
bool acceleratedAvailable();
void accelerated(State& state, const unsigned char* blocks, std::size_t count);

}  // namespace velmorandi::sha256_blocks
