#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi {

// The SHA-256 digest of `bytes`: its 32 bytes.
std::string sha256Digest(std::string_view bytes);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The raw SHA-256 digest of what the open file `fd` holds from its start,
// read in pieces so that memory stays small whatever its size. Nothing when
// it cannot be read or holds more than `limit` bytes.
std::optional<std::string> sha256DigestOfFile(int fd, std::uint64_t limit);

// Two lowercase hexadecimal digits per byte.
std::string hexText(std::string_view bytes);

}  // namespace velmorandi
