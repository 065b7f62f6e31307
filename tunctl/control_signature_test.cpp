#include "tunctl/control_signature.hpp"

#include <gtest/gtest.h>

#include "common/identities.hpp"
#include "platform/error.hpp"
#include "platform/limits.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"
#include "tests/tools/elf_bytes.hpp"

namespace velmorandi {
namespace {

TEST(CodeDirectoryHash, IsTheFirstTwentyBytesOfTheDigestInHexadecimal) {
    EXPECT_EQ(codeDirectoryHash(TUNCTL_PATH), sha256Hex(testing::readFile(TUNCTL_PATH)).substr(0, 40));
}

TEST(CodeDirectoryHash, IsInvalidForUnsignedCode) {
    // This test program carries no information property list, and it is
    // what the default path names: the running executable.
    try {
        codeDirectoryHash();
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.text, "Control signature invalid");
        EXPECT_EQ(error.code, 1);
    }
}

// As the daemon judges it: a list present but beyond its bound is not read,
// and the tool's own code counts as unsigned.
TEST(CodeDirectoryHash, IsInvalidForAListBeyondItsBound) {
    testing::TemporaryDirectory directory;
    std::string image = testing::readFile(TUNCTL_PATH);
    ASSERT_EQ(elf_bytes::plantInfoPlist(image, "<?xml version=\"1.0\"?>" + std::string(maxInfoPlistSize, ' ')),
              nullptr);
    testing::writeFile(directory / "velmorandi-tunctl", image);
    try {
        codeDirectoryHash(directory / "velmorandi-tunctl");
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.text, "Control signature invalid");
        EXPECT_EQ(error.code, 1);
    }
}

TEST(CodeDirectoryHash, IsMissingForWhatCannotBeOpenedAsCode) {
    testing::TemporaryDirectory directory;
    for (const auto& path : {directory / "absent", directory.path()}) {
        try {
            codeDirectoryHash(path);
            ADD_FAILURE() << path;
        } catch (const Error& error) {
            EXPECT_EQ(error.text, "Control signature missing");
            EXPECT_EQ(error.code, 1);
        }
    }
}

TEST(CodeDirectoryHash, TheToolIsSignedWithTheControlIdentity) {
    EXPECT_EQ(StaticCode::withPath(TUNCTL_PATH).identifier(), std::string(serviceControlID));
}

}  // namespace
}  // namespace velmorandi
