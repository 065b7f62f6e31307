#pragma once

#include <string>
#include <string_view>

namespace velmorandi {

// The SHA-256 digest of `bytes`: its 32 bytes.
std::string sha256Digest(std::string_view bytes);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Two lowercase hexadecimal digits per byte.
std::string hexText(std::string_view bytes);

}  // namespace velmorandi
