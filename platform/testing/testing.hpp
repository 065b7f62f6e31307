#pragma once

// Helpers for unit tests only; never linked into a program.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace velmorandi::testing {

// What the calling thread has read so far, by the kernel's count, and the
// length of the report that told it.
inline std::pair<std::uint64_t, std::size_t> readCount() {
    char text[4096];
    const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    const ssize_t length = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) ::close(fd);
    if (length <= 0) throw std::runtime_error("no /proc/thread-self/io");
    text[length] = '\0';
    return {std::stoull(std::strstr(text, "rchar:") + 6), static_cast<std::size_t>(length)};
}

// The bytes that `action` read on the calling thread.
inline std::uint64_t bytesReadBy(const std::function<void()>& action) {
    const auto before = readCount();
    action();
    return readCount().first - before.first - before.second;
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmorandi-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A FIFO planted at `path`. Code that opens it for reading would wait for a
// writer forever; while this object lives, such a reader is given `bytes`
// and end of file instead, so a test of that code fails rather than hangs.
class PlantedFifo {
public:
    PlantedFifo(const std::filesystem::path& path, std::string bytes) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
        writer_ = std::thread([this, path, bytes = std::move(bytes)] {
            while (!stop_) {
                // Opening without blocking succeeds only while a reader waits.
                const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    if (::write(fd, bytes.data(), bytes.size()) < 0) {
                    }
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    PlantedFifo(const PlantedFifo&) = delete;
    PlantedFifo& operator=(const PlantedFifo&) = delete;
    ~PlantedFifo() {
        stop_ = true;
        writer_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

inline bool runningAsRoot() {
    return ::geteuid() == 0;
}

}  // namespace velmorandi::testing
