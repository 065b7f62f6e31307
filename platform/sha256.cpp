/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or over a context that is
 * fed piece by piece and then finished. A failure reported by the library becomes an Error, so
 * callers never receive a partial digest. The hexadecimal form is built from the raw one.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "platform/error.hpp"

namespace velmorandi {

std::string sha256Digest(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 digest failed", 1);
    // The buffer has room for the largest digest EVP knows, so the length it reports, 32 here,
    // cuts off the unused rest.
    return {reinterpret_cast<const char*>(digest.data()), length};
}

struct Sha256Stream::Context {
    // The context is freed by OpenSSL's own function; a failed allocation leaves null here, which
    // the stream's constructor turns into an Error.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> evp{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    if (!context_->evp || EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1)
        throw Error("SHA-256 digest failed", 1);
}

// Defined here because destroying the unique_ptr needs the complete Context.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1)
        throw Error("SHA-256 digest failed", 1);
}

std::string Sha256Stream::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length) != 1)
        throw Error("SHA-256 digest failed", 1);
    return {reinterpret_cast<const char*>(digest.data()), length};
}

std::string sha256Hex(std::string_view bytes) {
    return hexText(sha256Digest(bytes));
}

std::string hexText(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xe3 would be negative and index before the table;
        // as unsigned it gives 14 and 3, hence "e3".
        const auto byte = static_cast<unsigned char>(c);
        text += hex[byte >> 4];
        text += hex[byte & 0x0f];
    }
    return text;
}

}  // namespace velmorandi
