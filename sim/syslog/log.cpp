// The stand-in `log` command of the simulated Mac (/usr/bin/log): `log show`
// prints the messages the system log keeps, `log stream` each new one as it
// arrives, until it is interrupted. Both read system.records (and, for show,
// its previous generation) in the log directory; see log_query.hpp for the
// command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "platform/files/file_descriptor.hpp"
#include "sim/syslog/log_query.hpp"

namespace velmorandi::sim {
namespace {

namespace fs = std::filesystem;

// The receiver writes none longer: an escaped message and its fields.
constexpr std::size_t maxLineLength = 4 * maxMessageLength + 1024;
constexpr auto followInterval = std::chrono::milliseconds(50);

// Reads a file's lines as they come; a line longer than any the receiver
// writes is passed over whole.
class LineReader {
public:
    LineReader() = default;
    explicit LineReader(FileDescriptor fd) : fd_(std::move(fd)) {}

    explicit operator bool() const { return bool(fd_); }
    int fd() const { return fd_.get(); }

    // Calls `each` for every complete line up to the end of the file, or up
    // to `limit` more bytes.
    void drain(const std::function<void(std::string_view)>& each, std::size_t limit = SIZE_MAX) {
        char buffer[65536];
        while (fd_ && limit > 0) {
            const ssize_t count = ::read(fd_.get(), buffer, std::min(sizeof buffer, limit));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return;
            limit -= static_cast<std::size_t>(count);
            std::string_view bytes(buffer, static_cast<std::size_t>(count));
            for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos;) {
                if (!skipping_) {
                    partial_.append(bytes.substr(0, end));
                    each(partial_);
                }
                partial_.clear();
                skipping_ = false;
                bytes.remove_prefix(end + 1);
            }
            if (!skipping_) partial_.append(bytes);
            if (partial_.size() > maxLineLength) {
                partial_.clear();
                skipping_ = true;
            }
        }
    }

private:
    FileDescriptor fd_;
    std::string partial_;
    bool skipping_ = false;
};

FileDescriptor openRecords(const fs::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

std::optional<ino_t> inodeOf(int fd) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return status.st_ino;
}

std::optional<ino_t> inodeAt(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return status.st_ino;
}

std::int64_t nowMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

int show(const LogQuery& query, const fs::path& records) {
    // The current file first, then the previous one: a generation moved
    // between the two opens is then read once, not missed.
    LineReader current(openRecords(records));
    LineReader previous(openRecords(records.string() + ".0"));
    const auto currentInode = inodeOf(current.fd()), previousInode = inodeOf(previous.fd());
    if (!currentInode) current = LineReader();
    if (!previousInode || previousInode == currentInode) previous = LineReader();

    const std::int64_t now = nowMicroseconds();
    const auto each = [&](std::string_view line) {
        const auto record = parseRecordsLine(line);
        if (record && shows(query, *record, now)) print(logLine(*record));
    };
    print(logHeader());
    for (LineReader* reader : {&previous, &current}) {
        struct stat status {};
        // What is there now: a flood that goes on while we read is not
        // followed.
        if (*reader && ::fstat(reader->fd(), &status) == 0)
            reader->drain(each, static_cast<std::size_t>(status.st_size));
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

[[noreturn]] void stream(const LogQuery& query, const fs::path& records) {
    const auto each = [&](std::string_view line) {
        const auto record = parseRecordsLine(line);
        if (record && shows(query, *record, 0)) print(logLine(*record));
    };
    print(logHeader());
    std::fflush(stdout);
    LineReader reader(openRecords(records));
    if (reader) ::lseek(reader.fd(), 0, SEEK_END);
    for (;;) {
        reader.drain(each);
        const auto inode = inodeAt(records);
        if (inode && inode != inodeOf(reader.fd())) {
            // The file moved to its previous generation, or appeared: the
            // rest of the old one, then the new one from its start.
            reader.drain(each);
            reader = LineReader(openRecords(records));
            continue;
        }
        if (std::fflush(stdout) != 0) std::exit(1);
        std::this_thread::sleep_for(followInterval);
    }
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char** argv) {
    using namespace velmorandi::sim;
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    auto parsed = parseLogArguments(arguments);
    if (const auto* refusal = std::get_if<Refusal>(&parsed)) {
        std::cerr << refusal->message << std::endl;
        return refusal->status;
    }
    const LogQuery& query = std::get<LogQuery>(parsed);
    const auto records = systemLogDirectory() / systemRecordsName;
    if (query.stream) stream(query, records);
    return show(query, records);
}
