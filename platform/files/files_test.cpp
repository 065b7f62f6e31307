/*
 * Runs the file operations against real items in a temporary directory and checks results, error
 * codes and what is left on disk. Items are made with testing helpers, the standard filesystem
 * library or direct system calls, so the expected state does not depend on the functions under
 * test. Refusals come in two forms, which the tests keep apart: an empty optional for an item of
 * the wrong kind, size or content, and a thrown Error for a failed operation. Entries under /proc
 * and /dev stand in for files whose reported size or type says little about what reading them
 * yields.
 */
#include "platform/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/error.hpp"
#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

using testing::TemporaryDirectory;
using testing::writeFile;

// GoogleTest builds a new fixture object for each test, so names such as "file" and "link" can be
// reused without one test seeing another's items.
class FilesTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
};

TEST_F(FilesTest, AttributesDoNotFollowAFinalLink) {
    writeFile(directory / "file", "x");
    ::chmod((directory / "file").c_str(), 0640);
    std::filesystem::create_symlink(directory / "file", directory / "link");

    // The mode was set to 0640 explicitly because the one a new file gets depends on the umask.
    const auto file = attributesOfItem(directory / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, FileType::regular);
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
    // The size from fstat, 5, is already over the limit of 4, so this is refused before a byte is
    // read.
    EXPECT_FALSE(readRegularFileNoFollow(directory / "file", 4));
    EXPECT_FALSE(readRegularFileNoFollow(directory / "link", 5));
    EXPECT_FALSE(readRegularFileNoFollow(directory / "fifo", 5));
    EXPECT_FALSE(readRegularFileNoFollow(directory.path(), 5));
    EXPECT_FALSE(readRegularFileNoFollow(directory / "absent", 5));
}

// Checks the cost of a refusal as well as its result: an item refused by type or reported size
// must not be read at all.
TEST_F(FilesTest, PlantedItemsAreRefusedWithoutWaitingOrReadingThemWhole) {
    testing::PlantedFifo fifo(directory / "fifo", "12345");
    std::filesystem::create_symlink("/dev/zero", directory / "zero");
    writeFile(directory / "large", std::string(1 << 20, ' '));
    const struct {
        const char* name;
        std::filesystem::path path;
        std::size_t limit;
        // Upper bound on the bytes read during the call. It is 0 where lstat or fstat already
        // decides. The /proc file reports size 0, so the buffer starts at 1 byte, then grows by
        // min(10 - 1, 65536) + 1 = 10; the 11th byte proves that the limit of 10 is passed.
        std::uint64_t mostRead;
    } cases[] = {
        {"a FIFO without a writer", directory / "fifo", 5, 0},
        {"a link to a device", directory / "zero", 5, 0},
        {"a device", "/dev/zero", 5, 0},
        {"a file over the limit", directory / "large", 65536, 0},
        {"a file that claims size 0 and holds more", "/proc/self/status", 10, 11},
    };
    for (const auto& c : cases) {
        std::optional<FileContents> contents;
        const std::uint64_t read = testing::bytesReadBy([&] { contents = readRegularFileNoFollow(c.path, c.limit); });
        EXPECT_FALSE(contents) << c.name;
        EXPECT_LE(read, c.mostRead) << c.name;
    }
    EXPECT_TRUE(readRegularFileNoFollow(directory / "large", 1 << 20)) << "the limit itself is allowed";
    // The largest limit must not overflow where the reader adds one for its end-of-file byte: the
    // buffer is min(1048576, limit) + 1 = 1048577 bytes.
    EXPECT_TRUE(readRegularFileNoFollow(directory / "large", std::numeric_limits<std::size_t>::max()));
}

TEST_F(FilesTest, AFileReadWithItsDigestFailsWithTheFileErrorOnlyWhenItCannotBeRead) {
    writeFile(directory / "file", "12345");
    std::filesystem::create_symlink(directory / "file", directory / "link");
    testing::PlantedFifo fifo(directory / "fifo", "12345");
    // FAIL returns from the test body, so a call that does not throw ends the test here.
    try {
        readDigestedRegularFile(directory / "absent", 5);
        FAIL() << "read a file that is not there";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, 260);
    }
    EXPECT_FALSE(readDigestedRegularFile(directory / "file", 4)) << "over the limit";
    EXPECT_FALSE(readDigestedRegularFile(directory / "link", 5));
    EXPECT_FALSE(readDigestedRegularFile(directory / "fifo", 5));
    EXPECT_FALSE(readDigestedRegularFile(directory.path(), 5));
    // With a claimed size of 0 the first reading stage takes nothing. The probe for the end then
    // finds 1 byte, and the second stage stops at limit + 1 = 11 bytes, which is over 10.
    EXPECT_FALSE(readDigestedRegularFile("/proc/self/status", 10)) << "longer than it claimed, and than the limit";
}

TEST_F(FilesTest, TheDigestIsOfExactlyTheBytesRead) {
    // Larger than a piece, so hashing runs beside the reading; and a file
    // that claims size 0, read on past that size.
    std::string large(2 * (1 << 20) + 3, '\0');
    // The pattern repeats every 253 bytes, which does not divide the piece size, so pieces differ:
    // byte 0 is 0 but byte 1048576 is 163. Hashing a piece twice or out of order would change the
    // digest.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 253);
    writeFile(directory / "large", large);
    writeFile(directory / "empty", "");
    const std::filesystem::path paths[] = {directory / "large", directory / "empty", "/proc/self/status"};
    for (const auto& path : paths) {
        const auto file = readDigestedRegularFile(path, 1 << 22);
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(file->digest, sha256Digest(file->contents.bytes)) << path;
        EXPECT_EQ(file->contents.attributes.type, FileType::regular) << path;
    }
    // A limit equal to the size is accepted: the extra one-byte read finds the end instead of a
    // byte too many.
    EXPECT_EQ(readDigestedRegularFile(directory / "large", large.size())->contents.bytes, large);
    EXPECT_THAT(readDigestedRegularFile("/proc/self/status", 1 << 22)->contents.bytes, ::testing::HasSubstr("Name:"));
}

TEST_F(FilesTest, TellsWhetherAFileHoldsExactlyTheGivenBytes) {
    // Longer than the pieces it is compared in, so a difference in any piece counts.
    std::string bytes(3 * (1 << 20) + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
    // Flipping the lowest bit guarantees a different byte at that position while the length stays
    // equal, so the size check passes and the comparison itself must find it.
    const auto changed = [&](std::size_t at) {
        std::string other = bytes;
        other[at] = static_cast<char>(other[at] ^ 1);
        return other;
    };
    writeFile(directory / "same", bytes);
    ::chmod((directory / "same").c_str(), 0700);
    const struct {
        const char* name;
        std::string content;
    } others[] = {
        {"the first byte differs", changed(0)},
        {"a byte across a piece boundary differs", changed(1 << 20)},
        {"the last byte differs", changed(bytes.size() - 1)},
        {"one byte longer", bytes + "x"},
        {"one byte shorter", bytes.substr(0, bytes.size() - 1)},
        {"empty", ""},
    };
    const auto same = regularFileHolding(directory / "same", bytes);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->permissions, 0700u);
    EXPECT_EQ(same->type, FileType::regular);
    // The last three contents differ in length and are refused by the size from fstat, before any
    // comparison.
    for (const auto& other : others) {
        writeFile(directory / "other", other.content);
        EXPECT_FALSE(regularFileHolding(directory / "other", bytes)) << other.name;
    }
    // Relies on the empty content being the last entry of `others`: the file still holds what the
    // loop wrote last.
    EXPECT_TRUE(regularFileHolding(directory / "other", "")) << "an empty file holds no bytes";

    std::filesystem::create_symlink(directory / "same", directory / "link");
    testing::PlantedFifo fifo(directory / "fifo", bytes);
    EXPECT_FALSE(regularFileHolding(directory / "link", bytes));
    EXPECT_FALSE(regularFileHolding(directory / "fifo", bytes));
    EXPECT_FALSE(regularFileHolding(directory / "absent", bytes));
    EXPECT_FALSE(regularFileHolding(directory.path(), bytes));
}

TEST_F(FilesTest, ReplacesAFileAtomically) {
    const auto path = directory / "journal.json";
    replaceFileAtomically(path, "first");
    EXPECT_EQ(testing::readFile(path), "first");
    EXPECT_EQ(attributesOfItem(path)->permissions, 0600u) << "created 0600 whatever the umask";
    // Empty content skips the write loop, yet the new file must still be renamed over the old one.
    replaceFileAtomically(path, "");
    EXPECT_EQ(testing::readFile(path), "");
    // The temporary's name starts with a dot, and directory_iterator lists such names too, so a
    // leftover would raise the count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 1)
        << "no temporary file is left behind";
}

TEST_F(FilesTest, FailedReplacementLeavesNothingBehind) {
    writeFile(directory / "plain", "x");
    try {
        // Opening the parent as a directory fails, so no temporary file is created.
        replaceFileAtomically(directory / "plain" / "journal.json", "y");
        FAIL() << "wrote below a regular file";
    } catch (const Error& error) {
        EXPECT_EQ(error.text, "NSCocoaErrorDomain");
    }
    std::filesystem::create_directory(directory / "target");
    // This fails later, at the rename, when the temporary file already exists and has to be
    // unlinked. The count of 2 below is "plain" and "target" alone.
    EXPECT_THROW(replaceFileAtomically(directory / "target", "y"), Error) << "a directory is not replaced";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path()), {}), 2);
}

TEST_F(FilesTest, CreatesDirectoriesWithTheirMode) {
    // The umask belongs to the whole process, so the previous one is put back for the tests that
    // follow.
    const mode_t previous = ::umask(022);
    createDirectories(directory / "a" / "b", 0700);
    ::umask(previous);
    EXPECT_EQ(attributesOfItem(directory / "a")->permissions, 0700u);
    EXPECT_EQ(attributesOfItem(directory / "a" / "b")->permissions, 0700u);

    ::chmod((directory / "a").c_str(), 0755);
    createDirectories(directory / "a" / "b", 0700);
    EXPECT_EQ(attributesOfItem(directory / "a")->permissions, 0755u) << "an existing directory keeps its mode";

    writeFile(directory / "file", "");
    // The walk stops at "file": mkdir reports that it exists and stat shows it is no directory, so
    // "c" is never tried.
    EXPECT_THROW(createDirectories(directory / "file" / "c", 0700), Error);
    EXPECT_THROW(createDirectories(directory / "file", 0700), Error);
}

TEST_F(FilesTest, ReadsAndRemoves) {
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    writeFile(directory / "file", std::string("a\0b", 3));
    EXPECT_EQ(readFile(directory / "file"), std::string("a\0b", 3));
    removeItem(directory / "file");
    EXPECT_FALSE(itemExists(directory / "file"));
    try {
        readFile(directory / "file");
        FAIL() << "read a removed file";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, 260);
    }
    std::filesystem::create_symlink(directory / "nowhere", directory / "dangling");
    EXPECT_TRUE(itemExists(directory / "dangling"));
    // unlinkat acts on the link itself, so a missing target does not matter.
    removeItem(directory / "dangling");
    EXPECT_FALSE(itemExists(directory / "dangling"));
}

TEST_F(FilesTest, NothingIsWrittenOrRemovedThroughALinkedDirectory) {
    std::filesystem::create_directory(directory / "elsewhere");
    writeFile(directory / "elsewhere" / "journal.json", "theirs");
    std::filesystem::create_directory_symlink(directory / "elsewhere", directory / "state");

    // Both calls open the parent directory first, with O_NOFOLLOW, and fail there. The count of 1
    // below shows that no temporary file reached the link's target either.
    EXPECT_THROW(replaceFileAtomically(directory / "state" / "journal.json", "ours"), Error);
    EXPECT_THROW(removeItem(directory / "state" / "journal.json"), Error);
    EXPECT_EQ(testing::readFile(directory / "elsewhere" / "journal.json"), "theirs");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory / "elsewhere"), {}), 1);

    std::filesystem::create_symlink(directory / "elsewhere" / "journal.json", directory / "link");
    EXPECT_THROW(setPermissions(directory / "link", 0600), Error) << "a link's target keeps its mode";
    // Here the link is the final name, not the parent: rename replaces the directory entry without
    // following it, so the file it pointed to keeps its content.
    replaceFileAtomically(directory / "link", "ours");
    EXPECT_EQ(attributesOfItem(directory / "link")->type, FileType::regular) << "the link itself is replaced";
    EXPECT_EQ(testing::readFile(directory / "elsewhere" / "journal.json"), "theirs");
}

}  // namespace
}  // namespace velmorandi
