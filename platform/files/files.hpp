#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi {

// File operations fail with Error{cocoaErrorDomain, code}, the codes the
// platform's file manager reports: reading 260 (no such file), 257 (no
// permission) or 256; writing 4 (no such file), 513 (no permission), 640
// (out of space) or 512; anything else 4 or 256.

enum class FileType { regular, directory, symbolicLink, other };

struct FileAttributes {
    FileType type;
    uid_t ownerID;
    mode_t permissions;
};

// The attributes of the item itself: a final symbolic link is not followed.
// Nothing when the item does not exist or cannot be examined.
std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path);

// Whether any item, a dangling symbolic link included, is at `path`.
bool itemExists(const std::filesystem::path& path);

struct FileContents {
    FileAttributes attributes;
    std::string bytes;
};

// Reads a regular file without following a final symbolic link. Attributes
// and bytes come from one open file, so the item cannot be exchanged between
// the look and the read. Nothing when the item is not a regular file, cannot
// be opened or read, or holds more than `limit` bytes. Never blocks on a FIFO
// and never reads more than `limit` + 1 bytes, however the file changes.
std::optional<FileContents> readRegularFileNoFollow(const std::filesystem::path& path, std::size_t limit);

struct DigestedContents {
    FileContents contents;
    std::string digest;  // SHA-256, its 32 bytes
};

// A file that must be there, read as readRegularFileNoFollow does, with the
// digest of exactly the bytes read, computed on another thread while they
// arrive. An item that cannot be examined, opened or read fails with the
// file error (260 when there is none); nothing only when the item is not a
// regular file or holds more than `limit` bytes.
std::optional<DigestedContents> readDigestedRegularFile(const std::filesystem::path& path, std::size_t limit);

// The attributes of the item at `path` when it is a regular file whose
// content is exactly `bytes`; nothing when it is anything else or cannot be
// read. Looked at as readRegularFileNoFollow does, but read in pieces and
// compared as it goes, so it needs no memory of the file's size.
std::optional<FileAttributes> regularFileHolding(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file.
std::string readFile(const std::filesystem::path& path);

// Whether a replaced file must reach the disk before the replacement returns.
enum class Durability {
    synchronised,  // a journal: what is changed next relies on it
    cached,        // checked before every use, so a copy a crash spoilt is found
};

// Replaces the file at `path` by `bytes` so that a reader sees either the old
// or the new complete content: a temporary file (mode 0600) in the same
// directory, written, renamed over the target. Synchronised, the file is
// flushed before the rename and the directory after it, so the file system
// after a crash holds one of the two as well. A directory that is a symbolic
// link is refused: nothing is written through a link.
void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                           Durability durability = Durability::synchronised);

// Creates the directory and any missing parents with `mode`; the mode of
// directories that exist already is left as it is. The parent of each
// directory it creates is synchronised before it goes on, so a file made
// durable inside cannot lose its directory in a power cut.
void createDirectories(const std::filesystem::path& path, mode_t mode);

// Sets the permission bits of the item itself; a symbolic link is refused.
void setPermissions(const std::filesystem::path& path, mode_t mode);

// Sets the owning user, leaving the group as it is.
void setOwner(const std::filesystem::path& path, uid_t owner);

// Removes the item at `path` (a directory with everything in it). A
// directory holding it that is a symbolic link is refused.
void removeItem(const std::filesystem::path& path);

}  // namespace velmorandi
