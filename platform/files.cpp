#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include "platform/error.hpp"
#include "platform/file_descriptor.hpp"

namespace velmorandi {
namespace {

enum class Access { read, write, other };

Error fileError(int error, Access access) {
    int code = 256;
    switch (access) {
        case Access::read:
            code = error == ENOENT ? 260 : (error == EACCES || error == EPERM) ? 257 : 256;
            break;
        case Access::write:
            code = error == ENOENT                                         ? 4
                   : (error == EACCES || error == EPERM || error == EROFS) ? 513
                   : (error == ENOSPC || error == EDQUOT)                  ? 640
                                                                           : 512;
            break;
        case Access::other:
            code = error == ENOENT ? 4 : 256;
            break;
    }
    return Error(std::string(cocoaErrorDomain), code);
}

FileAttributes attributesFrom(const struct stat& status) {
    FileType type = FileType::other;
    if (S_ISREG(status.st_mode))
        type = FileType::regular;
    else if (S_ISDIR(status.st_mode))
        type = FileType::directory;
    else if (S_ISLNK(status.st_mode))
        type = FileType::symbolicLink;
    return {type, status.st_uid, static_cast<mode_t>(status.st_mode & 07777)};
}

// Reads to the end, false on a read error or beyond `limit` bytes. Never
// asks for more than one byte past the limit, so a file that grows while it
// is read cannot keep the reader going.
bool readAll(int fd, std::string& bytes, std::size_t limit) {
    char buffer[65536];
    for (;;) {
        const std::size_t room = limit - bytes.size();
        const ssize_t count = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > limit) return false;
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

void synchroniseDirectory(const std::filesystem::path& directory) {
    const FileDescriptor opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened || ::fsync(opened.get()) != 0) throw fileError(errno, Access::write);
}

}  // namespace

std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return attributesFrom(status);
}

bool itemExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

std::optional<FileContents> readRegularFileNoFollow(const std::filesystem::path& path, std::size_t limit) {
    // The type is looked at first, so a device is not even opened; the open
    // follows no link and, with O_NONBLOCK, does not wait for a FIFO's
    // writer; what it opened is judged again, as the item may have been
    // exchanged in between.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > limit) return std::nullopt;
    FileContents contents{attributesFrom(status), {}};
    if (!readAll(file.get(), contents.bytes, limit)) return std::nullopt;
    return contents;
}

std::string readFile(const std::filesystem::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw fileError(errno, Access::read);
    std::string bytes;
    if (!readAll(file.get(), bytes, std::string().max_size())) throw fileError(errno, Access::read);
    return bytes;
}

// The directory that holds `path`, opened without following a final
// symbolic link: whatever is done relative to it stays in that directory,
// even when its path is swapped for a link meanwhile.
FileDescriptor openParentDirectory(const std::filesystem::path& path, Access access) {
    const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";
    FileDescriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent) throw fileError(errno, access);
    return parent;
}

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
    const FileDescriptor directory = openParentDirectory(path, Access::write);
    const std::string name = path.filename().string();
    std::string temporary;
    FileDescriptor file;
    std::random_device random;
    for (int attempt = 0; !file && attempt < 100; ++attempt) {
        temporary = "." + name + "." + std::to_string(random());
        file = FileDescriptor(
            ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file && errno != EEXIST) throw fileError(errno, Access::write);
    }
    if (!file) throw fileError(EEXIST, Access::write);

    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0 ||
        ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        throw fileError(error, Access::write);
    }
    if (::fsync(directory.get()) != 0) throw fileError(errno, Access::write);
}

void createDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path partial;
    for (const auto& component : path) {
        partial /= component;
        if (::mkdir(partial.c_str(), mode) == 0) {
            // mkdir applies the umask; the mode asked for is the mode wanted.
            if (::chmod(partial.c_str(), mode) != 0) throw fileError(errno, Access::write);
            // Until its parent reaches the disk, a power cut can take the new
            // directory, and every journal written into it, away.
            synchroniseDirectory(partial.has_parent_path() ? partial.parent_path() : ".");
            continue;
        }
        const int error = errno;
        struct stat status {};
        if (error == EEXIST && ::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
        throw fileError(error == EEXIST ? ENOTDIR : error, Access::write);
    }
}

void setPermissions(const std::filesystem::path& path, mode_t mode) {
    // A link is refused, not followed.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) throw fileError(errno, Access::other);
}

void setOwner(const std::filesystem::path& path, uid_t owner) {
    if (::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) throw fileError(errno, Access::write);
}

void removeItem(const std::filesystem::path& path) {
    const FileDescriptor directory = openParentDirectory(path, Access::other);
    const std::string name = path.filename().string();
    if (::unlinkat(directory.get(), name.c_str(), 0) == 0) return;
    if (errno != EISDIR) throw fileError(errno, Access::other);
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw fileError(error.value(), Access::other);
}

}  // namespace velmorandi
