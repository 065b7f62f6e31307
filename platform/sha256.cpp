#include "platform/sha256.hpp"

#include <bit>
#include <cstring>

#include "platform/error.hpp"
#include "platform/sha256_blocks.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmorandi {
namespace sha256_blocks {
namespace {

alignas(16) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr State initialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::uint32_t bigEndian32(const unsigned char* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

}  // namespace

void portable(State& state, const unsigned char* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = bigEndian32(blocks + 4 * i);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + roundConstants[i] + w[i];
            const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + s0 + majority;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(__x86_64__)

bool acceleratedAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
    }();
    return available;
}

// The state is kept as the two halves the instructions work on: A B E F and
// C D G H; four rounds take two instructions, with the message schedule
// computed four words at a time.
__attribute__((target("sha,sse4.1"))) void accelerated(State& state, const unsigned char* blocks, std::size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i words[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                words[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteSwap);
            } else {
                const __m128i oldest = words[i & 3], next = words[(i + 1) & 3];
                const __m128i third = words[(i + 2) & 3], newest = words[(i + 3) & 3];
                const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(oldest, next), _mm_alignr_epi8(newest, third, 4));
                words[i & 3] = _mm_sha256msg2_epu32(partial, newest);
            }
            __m128i message = _mm_add_epi32(
                words[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * i)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool acceleratedAvailable() {
    return false;
}

void accelerated(State& state, const unsigned char* blocks, std::size_t count) {
    portable(state, blocks, count);
}

#endif

namespace {

void compress(State& state, const unsigned char* blocks, std::size_t count) {
    if (acceleratedAvailable())
        accelerated(state, blocks, count);
    else
        portable(state, blocks, count);
}

}  // namespace
}  // namespace sha256_blocks

struct Sha256Stream::Context {
    sha256_blocks::State state = sha256_blocks::initialState;
    std::uint64_t length = 0;  // bytes given so far
    unsigned char pending[64];
    std::size_t pendingSize = 0;
    bool finished = false;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
    Context& c = *context_;
    if (c.finished) throw Error("SHA-256 digest failed", 1);
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    c.length += left;
    if (c.pendingSize > 0) {
        const std::size_t taken = std::min(left, sizeof c.pending - c.pendingSize);
        std::memcpy(c.pending + c.pendingSize, at, taken);
        c.pendingSize += taken;
        at += taken;
        left -= taken;
        if (c.pendingSize < sizeof c.pending) return;
        sha256_blocks::compress(c.state, c.pending, 1);
        c.pendingSize = 0;
    }
    if (left >= 64) {
        sha256_blocks::compress(c.state, at, left / 64);
        at += left / 64 * 64;
        left %= 64;
    }
    if (left > 0) std::memcpy(c.pending, at, left);
    c.pendingSize = left;
}

std::string Sha256Stream::finish() {
    Context& c = *context_;
    if (c.finished) throw Error("SHA-256 digest failed", 1);
    c.finished = true;
    // A one bit, zeros, and the length in bits, to a whole number of blocks.
    unsigned char tail[128] = {};
    std::memcpy(tail, c.pending, c.pendingSize);
    tail[c.pendingSize] = 0x80;
    const std::size_t blocks = c.pendingSize < 56 ? 1 : 2;
    const std::uint64_t bits = c.length * 8;
    for (int i = 0; i < 8; ++i) tail[64 * blocks - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    sha256_blocks::compress(c.state, tail, blocks);

    std::string digest(32, '\0');
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<char>(c.state[i] >> (24 - 8 * j));
    return digest;
}

std::string sha256Digest(std::string_view bytes) {
    Sha256Stream hash;
    hash.update(bytes);
    return hash.finish();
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
