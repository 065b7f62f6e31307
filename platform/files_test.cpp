/*
 * Runs attributesOfItem and readRegularFileNoFollow against real entries in a temporary directory:
 * regular files, symbolic links, a directory, a FIFO and absent names. Each test gets a fresh
 * fixture, creates its own entries and then asks about them by path, so the tests share no files.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing.hpp"

namespace velmorandi {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

class FilesTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
};

TEST_F(FilesTest, AttributesDoNotFollowAFinalLink) {
    writeFile(directory / "file", "x");
    ::chmod((directory / "file").c_str(), 0640);
    std::filesystem::create_symlink(directory / "file", directory / "link");

    const auto file = attributesOfItem(directory / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FileType::regular);
    // The explicit chmod makes this value independent of the umask in force when the file was
    // created.
    EXPECT_EQ(file->permissions, 0640u);
    EXPECT_EQ(file->ownerID, ::geteuid());
    EXPECT_EQ(attributesOfItem(directory / "link")->type, FileType::symbolicLink);
    EXPECT_EQ(attributesOfItem(directory.path())->type, FileType::directory);
    EXPECT_FALSE(attributesOfItem(directory / "absent"));
}

TEST_F(FilesTest, ReadsOnlyRegularFilesWithinTheLimit) {
    writeFile(directory / "file", "12345");
    std::filesystem::create_symlink(directory / "file", directory / "link");
    ::mkfifo((directory / "fifo").c_str(), 0600);

    const auto file = readRegularFileNoFollow(directory / "file", 5);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bytes, "12345");
    EXPECT_EQ(file->attributes.type, FileType::regular);
    // The limit is inclusive, and a longer file is refused whole rather than cut to four bytes.
    EXPECT_FALSE(readRegularFileNoFollow(directory / "file", 4));
    EXPECT_FALSE(readRegularFileNoFollow(directory / "link", 5));
    // No writer ever opens this FIFO, so a plain blocking open would hang here.
    EXPECT_FALSE(readRegularFileNoFollow(directory / "fifo", 5));
    EXPECT_FALSE(readRegularFileNoFollow(directory.path(), 5));
    EXPECT_FALSE(readRegularFileNoFollow(directory / "absent", 5));
}

}  // namespace
}  // namespace velmorandi
