#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velmorandi {

enum class FileType { regular, directory, symbolicLink, other };

struct FileAttributes {
    FileType type;
    uid_t ownerID;
    mode_t permissions;
};

// The attributes of the item itself: a final symbolic link is not followed.
// Nothing when the item does not exist or cannot be examined.
std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path);

struct FileContents {
    FileAttributes attributes;
    std::string bytes;
};

// Reads a regular file without following a final symbolic link. Attributes
// and bytes come from one open file, so the item cannot be exchanged between
// the look and the read. Nothing when the item is not a regular file, cannot
// be opened or read, or holds more than `limit` bytes.
std::optional<FileContents> readRegularFileNoFollow(const std::filesystem::path& path,
                                                    std::size_t limit);

}  // namespace velmorandi
