#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi {

// The SHA-256 digest of `bytes`: its 32 bytes.
std::string sha256Digest(std::string_view bytes);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// A SHA-256 digest of bytes that arrive in pieces, so that hashing a large
// file needs only the memory of one piece.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    // The 32 bytes of the digest of everything given so far; once only.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Two lowercase hexadecimal digits per byte.
std::string hexText(std::string_view bytes);

}  // namespace velmorandi
