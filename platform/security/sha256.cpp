#include "platform/security/sha256.hpp"

// The library's SHA-256 functions themselves rather than its EVP interface:
// EVP brings in the provider machinery, megabytes that each program would
// load or carry; these come with the library's hardware-accelerated code and
// nothing else.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <array>
#include <memory>

#include "platform/error_texts.hpp"

namespace velmorandi {

namespace {

void check(int result) {
    if (result != 1) throw Error(digestFailed, 1);
}

}  // namespace

std::string sha256Digest(std::string_view bytes) {
    Sha256Stream stream;
    stream.update(bytes);
    return stream.finish();
}

struct Sha256Stream::Context {
    SHA256_CTX state{};
    bool finished = false;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    check(SHA256_Init(&context_->state));
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
    if (context_->finished) throw Error(digestFailed, 1);
    check(SHA256_Update(&context_->state, bytes.data(), bytes.size()));
}

std::string Sha256Stream::finish() {
    if (context_->finished) throw Error(digestFailed, 1);
    context_->finished = true;
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    check(SHA256_Final(digest.data(), &context_->state));
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string sha256Hex(std::string_view bytes) {
    return hexText(sha256Digest(bytes));
}

std::string hexText(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += hex[byte >> 4];
        text += hex[byte & 0x0f];
    }
    return text;
}

}  // namespace velmorandi
