#include "common/requirement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/identities.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

constexpr const char* digits = "0123456789abcdef0123456789abcdef01234567";

class RequirementTest : public ::testing::Test {
protected:
    std::filesystem::path cdhash() const { return directory / "control.cdhash"; }
    // The empty team selects the branch that reads the file; a pinned one returns before it.
    std::string fromFile() const { return requirement(serviceControlID, "", cdhash()); }

    TemporaryDirectory directory;
};

TEST_F(RequirementTest, PinsTheCodeDirectoryHashFromTheFile) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "control.cdhash must be owned by root";
    writeFile(cdhash(), digits);
    EXPECT_EQ(fromFile(), std::string("identifier \"com.velmorandi.app.4e9d21c07ab83f5e6d10.tunctl\" and cdhash H\"") +
                              digits + "\"");
}

TEST_F(RequirementTest, KeepsUppercaseDigits) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "control.cdhash must be owned by root";
    writeFile(cdhash(), "0123456789ABCDEF0123456789ABCDEF01234567");
    EXPECT_EQ(fromFile(), std::string("identifier \"") + std::string(serviceControlID) +
                              "\" and cdhash H\"0123456789ABCDEF0123456789ABCDEF01234567\"");
}

TEST_F(RequirementTest, RefusesContentThatIsNotFortyDigits) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "control.cdhash must be owned by root";
    const std::string forty = digits;
    // An entry of 40 bytes, such as "g" or 0xFF before 39 digits, passes the length check and must
    // fail on a character. The full-width digit shows as 40 characters but takes 3 + 39 = 42
    // bytes.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"line feed", forty + "\n"},
        {"carriage return and line feed", forty + "\r\n"},
        {"39 digits", forty.substr(1)},
        {"41 digits", forty + "0"},
        {"a letter g", "g" + forty.substr(1)},
        {"leading blank", " " + forty.substr(1)},
        {"byte-order mark", "\xEF\xBB\xBF" + forty},
        {"empty", ""},
        {"not UTF-8", "\xFF" + forty.substr(1)},
        {"combining mark", forty.substr(1) + "a\xCC\x81"},
        {"full-width digit", "\xEF\xBC\x90" + forty.substr(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(cdhash(), c.content);
        EXPECT_EQ(fromFile(), "never");
    }
}

TEST_F(RequirementTest, RefusesAFileThatIsNotRootsOwnRegularFile) {
    EXPECT_EQ(fromFile(), "never") << "no file";

    std::filesystem::create_directory(cdhash());
    EXPECT_EQ(fromFile(), "never") << "directory";
    std::filesystem::remove(cdhash());

    // The target holds valid digits, so under root it would be accepted if the link were followed.
    writeFile(directory / "target", digits);
    std::filesystem::create_symlink(directory / "target", cdhash());
    EXPECT_EQ(fromFile(), "never") << "symbolic link to a valid file";
    std::filesystem::remove(cdhash());

    ::mkfifo(cdhash().c_str(), 0600);
    EXPECT_EQ(fromFile(), "never") << "FIFO";
    std::filesystem::remove(cdhash());

    if (testing::runningAsRoot()) {
        writeFile(cdhash(), digits);
        // The digits are valid and the file is regular, which leaves the owner as the one ground
        // for refusal.
        ASSERT_EQ(::chown(cdhash().c_str(), 501, 20), 0);
        EXPECT_EQ(fromFile(), "never") << "owned by another user";
    }
}

TEST_F(RequirementTest, PinnedTeamUsesTheCertificateAndIgnoresTheFile) {
    EXPECT_EQ(requirement("X", "TEAM123", cdhash()),
              "anchor apple generic and identifier \"X\" and certificate leaf[subject.OU] = \"TEAM123\"");
    // With a usable hash file in place the text must stay the same as without one.
    writeFile(cdhash(), digits);
    EXPECT_EQ(requirement("X", "TEAM123", cdhash()),
              "anchor apple generic and identifier \"X\" and certificate leaf[subject.OU] = \"TEAM123\"");
}

}  // namespace
}  // namespace velmorandi
