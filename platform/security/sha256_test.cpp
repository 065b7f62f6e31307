/*
 * Ties both ways of hashing to the same answers: the one-shot functions are held to fixed digests,
 * then the stream is held to the one-shot result over the same bytes. Between them the cases vary
 * the total length and the size of the pieces. The last checks cover the order of calls, since a
 * finished stream accepts neither more bytes nor a second finish.
 */
#include "platform/security/sha256.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

std::string repeated(std::size_t count, char c) {
    return std::string(count, c);
}

// Lengths on both sides of where the padding needs a second block.
TEST(SHA256, KnownDigests) {
    // Padding adds one marker byte and an 8-byte length, so 55 bytes just fill a 64-byte block (55
    // + 1 + 8) and 56 spill into another; 119 and 120 repeat that edge one block later.
    const struct {
        std::string input;
        std::string_view digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {repeated(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {repeated(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {repeated(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {repeated(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {repeated(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {repeated(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {repeated(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        {repeated(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
        {repeated(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The message gives only the length, as the longest input would print a million characters.
    for (const auto& [input, digest] : cases) EXPECT_EQ(sha256Hex(input), digest) << input.size() << " bytes";
}

// However the bytes are cut into pieces, the digest is that of the whole.
TEST(SHA256, PiecesGiveTheDigestOfTheWhole) {
    // The fixed seed yields the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(5000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string whole = sha256Digest(bytes);
    for (const std::size_t piece : {1, 3, 63, 64, 65, 127, 1000}) {
        Sha256Stream hash;
        // The last piece may be short, because substr stops at the end: pieces of 127 make 39 full
        // ones and one of 47.
        for (std::size_t at = 0; at < bytes.size(); at += piece) hash.update(std::string_view(bytes).substr(at, piece));
        EXPECT_EQ(hash.finish(), whole) << "pieces of " << piece;
    }
    Sha256Stream once;
    once.finish();
    EXPECT_THROW(once.finish(), Error);
    EXPECT_THROW(once.update("more"), Error);
}

}  // namespace
}  // namespace velmorandi
