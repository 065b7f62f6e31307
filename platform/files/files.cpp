#include "platform/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/error.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/security/sha256.hpp"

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

enum class ReadEnd { complete, tooLong, failed };  // failed: errno says why

// Reads to the end straight into `bytes`, sized once for the `expected`
// bytes that fstat reported and one more, which sees the end: a large file
// is neither copied nor moved while it is read. Never asks for more than
// one byte past `limit`, so a file that grows while it is read cannot keep
// the reader going.
ReadEnd readAll(int fd, std::string& bytes, std::size_t limit, std::size_t expected) {
    std::size_t size = 0;
    bytes.resize(std::min(expected, limit) + 1);
    for (;;) {
        if (size == bytes.size()) {
            // Grown since it was looked at: on in larger pieces, to one byte past the limit.
            bytes.resize(size + std::min(limit - size, std::max<std::size_t>(size, 65536)) + 1);
        }
        const ssize_t count = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return ReadEnd::failed;
        if (count == 0) break;
        size += static_cast<std::size_t>(count);
        if (size > limit) return ReadEnd::tooLong;
    }
    bytes.resize(size);
    return ReadEnd::complete;
}

std::size_t sizeOf(const struct stat& status) {
    return status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

// The regular file at `path`, opened without following a final symbolic
// link and without waiting for a FIFO's writer, and its status. Nothing
// when the item is not a regular file, with `error` 0, or when it cannot be
// examined or opened, with `error` the reason.
std::optional<std::pair<FileDescriptor, struct stat>> openRegularFile(const std::filesystem::path& path, int& error) {
    // The type is looked at first, so a device is not even opened; what was
    // opened is judged again, as the item may have been exchanged between.
    error = 0;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno != ELOOP) error = errno;  // ELOOP: exchanged for a link
        return std::nullopt;
    }
    if (::fstat(file.get(), &status) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return std::pair{std::move(file), status};
}

// readRegularFileNoFollow, with `error` the reason when nothing could be
// examined, opened or read, and 0 for an item of another type or size.
std::optional<FileContents> readRegularFile(const std::filesystem::path& path, std::size_t limit, int& error) {
    const auto opened = openRegularFile(path, error);
    if (!opened) return std::nullopt;
    const auto& [file, status] = *opened;
    if (sizeOf(status) > limit) return std::nullopt;
    FileContents contents{attributesFrom(status), {}};
    const ReadEnd end = readAll(file.get(), contents.bytes, limit, sizeOf(status));
    if (end == ReadEnd::failed) error = errno;
    if (end != ReadEnd::complete) return std::nullopt;
    return contents;
}

// Hashes bytes on a thread of its own while they are still being read into
// place: each published length is hashed as soon as it is there. The bytes
// must stay where they are until finish(). Without a thread to be had, each
// piece is hashed as it is published.
class DigestBehind {
public:
    DigestBehind(Sha256Stream& hash, const char* bytes) : hash_(hash), bytes_(bytes) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    DigestBehind(const DigestBehind&) = delete;
    DigestBehind& operator=(const DigestBehind&) = delete;
    ~DigestBehind() { stop(); }

    // The first `length` bytes are in place.
    void publish(std::size_t length) {
        if (!thread_.joinable()) {
            hash_.update({bytes_ + hashed_, length - hashed_});
            hashed_ = length;
            return;
        }
        published_.store(length, std::memory_order_release);
        published_.notify_one();
    }
    // Waits until everything published is hashed.
    void finish() {
        stop();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr std::size_t finished = std::size_t{1} << (8 * sizeof(std::size_t) - 1);

    void run() {
        try {
            for (std::size_t seen = 0;; published_.wait(seen, std::memory_order_acquire)) {
                seen = published_.load(std::memory_order_acquire);
                const std::size_t length = seen & ~finished;
                hash_.update({bytes_ + hashed_, length - hashed_});
                hashed_ = length;
                if (seen & finished) return;
            }
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    void stop() {
        if (!thread_.joinable()) return;
        published_.store(published_.load(std::memory_order_relaxed) | finished, std::memory_order_release);
        published_.notify_one();
        thread_.join();
    }

    Sha256Stream& hash_;
    const char* bytes_;
    std::size_t hashed_ = 0;  // by the thread while it runs
    std::atomic<std::size_t> published_{0};
    std::exception_ptr failure_;
    std::thread thread_;
};

// Reads into `bytes` from its size on, to the end or to `most` bytes in
// all (tooLong then means that many, no more), in pieces; each piece is in
// place before `arrived` hears of the new size. On a failure, `error` says why.
ReadEnd readPieces(int fd, std::string& bytes, std::size_t most, const std::function<void(std::size_t)>& arrived,
                   int& error) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    while (bytes.size() < most) {
        const std::size_t size = bytes.size();
        bytes.resize(size + std::min(piece, most - size));
        const ssize_t count = ::read(fd, bytes.data() + size, bytes.size() - size);
        error = count < 0 ? errno : 0;
        bytes.resize(size + static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
        if (error == EINTR) continue;
        if (error != 0) return ReadEnd::failed;
        if (count == 0) return ReadEnd::complete;
        arrived(bytes.size());
    }
    return ReadEnd::tooLong;
}

// Whether the file has ended, found by reading one byte more, which is
// appended to `bytes` when there is one; `error` says why when neither.
bool atEnd(int fd, std::string& bytes, int& error) {
    char more = 0;
    ssize_t count = 0;
    do count = ::read(fd, &more, 1);
    while (count < 0 && errno == EINTR);
    error = count < 0 ? errno : 0;
    if (count > 0) bytes.push_back(more);
    return count <= 0;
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
    int error = 0;
    return readRegularFile(path, limit, error);
}

std::optional<DigestedContents> readDigestedRegularFile(const std::filesystem::path& path, std::size_t limit) {
    int error = 0;
    const auto opened = openRegularFile(path, error);
    if (!opened && error != 0) throw fileError(error, Access::read);
    if (!opened || sizeOf(opened->second) > limit) return std::nullopt;
    const auto& [file, status] = *opened;
    DigestedContents result{{attributesFrom(status), {}}, {}};
    std::string& bytes = result.contents.bytes;
    bytes.reserve(sizeOf(status));
    Sha256Stream hash;
    // Up to the size it had when it was looked at, the bytes stay in place
    // and are hashed while the rest arrives; beyond it, one piece at a time.
    DigestBehind behind(hash, bytes.data());
    ReadEnd end = readPieces(
        file.get(), bytes, sizeOf(status), [&](std::size_t size) { behind.publish(size); }, error);
    behind.finish();
    if (end == ReadEnd::tooLong && !atEnd(file.get(), bytes, error)) {
        hash.update(std::string_view(bytes).substr(bytes.size() - 1));
        std::size_t hashed = bytes.size();
        const auto arrived = [&](std::size_t size) {
            hash.update(std::string_view(bytes).substr(hashed, size - hashed));
            hashed = size;
        };
        end = readPieces(file.get(), bytes, std::min(limit, bytes.max_size() - 1) + 1, arrived, error);
    }
    if (end == ReadEnd::failed || error != 0) throw fileError(error, Access::read);
    if (bytes.size() > limit) return std::nullopt;
    result.digest = hash.finish();
    return result;
}

std::optional<FileAttributes> regularFileHolding(const std::filesystem::path& path, std::string_view bytes) {
    int error = 0;
    const auto opened = openRegularFile(path, error);
    if (!opened || sizeOf(opened->second) != bytes.size()) return std::nullopt;
    constexpr std::size_t pieceSize = std::size_t{1} << 20;
    const auto piece = std::make_unique_for_overwrite<char[]>(pieceSize);
    std::size_t compared = 0;
    for (;;) {
        const ssize_t count = ::read(opened->first.get(), piece.get(), pieceSize);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        const auto size = static_cast<std::size_t>(count);
        if (size > bytes.size() - compared || std::memcmp(piece.get(), bytes.data() + compared, size) != 0)
            return std::nullopt;
        compared += size;
    }
    if (compared != bytes.size()) return std::nullopt;
    return attributesFrom(opened->second);
}

std::string readFile(const std::filesystem::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw fileError(errno, Access::read);
    struct stat status {};
    const std::size_t expected = ::fstat(file.get(), &status) == 0 ? sizeOf(status) : 0;
    std::string bytes;
    if (readAll(file.get(), bytes, bytes.max_size(), expected) != ReadEnd::complete)
        throw fileError(errno, Access::read);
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

void replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, Durability durability) {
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

    const bool synchronised = durability == Durability::synchronised;
    if (!writeAll(file.get(), bytes) || (synchronised && ::fsync(file.get()) != 0) ||
        ::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        throw fileError(error, Access::write);
    }
    if (synchronised && ::fsync(directory.get()) != 0) throw fileError(errno, Access::write);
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
