#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmorandi {
namespace {

FileAttributes attributesFrom(const struct stat& status) {
    FileType type = FileType::other;
    if (S_ISREG(status.st_mode)) type = FileType::regular;
    else if (S_ISDIR(status.st_mode)) type = FileType::directory;
    else if (S_ISLNK(status.st_mode)) type = FileType::symbolicLink;
    return {type, status.st_uid, static_cast<mode_t>(status.st_mode & 07777)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<FileAttributes> attributesOfItem(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return attributesFrom(status);
}

std::optional<FileContents> readRegularFileNoFollow(const std::filesystem::path& path,
                                                    std::size_t limit) {
    // O_NONBLOCK keeps a FIFO planted at the path from stalling the open.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

    FileContents contents{attributesFrom(status), {}};
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        contents.bytes.append(buffer, static_cast<std::size_t>(count));
        if (contents.bytes.size() > limit) return std::nullopt;
    }
    return contents;
}

}  // namespace velmorandi
