// The system log's receiver in the simulated Mac (root): reads the datagrams
// that syslog(3) and logger send to the log socket and keeps each as a line
// of system.log and of system.records (see system_log.hpp). It never makes a
// sender wait for anything but its own reading: a batch of datagrams is
// taken at a time and written with one append per file, and the files stay
// bounded by moving to a previous generation.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/xpc/xpc_frames.hpp"
#include "sim/stop_on_signal.hpp"
#include "sim/syslog/system_log.hpp"

namespace velmorandi::sim {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t batchSize = 64;

// One of the log's files, appended to and moved to NAME.0 before a line
// would take it past the limit.
class LogFile {
public:
    LogFile(fs::path path, std::size_t limit) : path_(std::move(path)), limit_(limit) { open(); }

    void add(const std::string& line) {
        if (size_ + pending_.size() + line.size() > limit_ && size_ + pending_.size() > 0) {
            flush();
            rotate();
        }
        pending_ += line;
    }

    void flush() {
        std::string_view bytes = pending_;
        while (fd_ && !bytes.empty()) {
            const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            // A full disk loses these lines, as it would on a Mac; the next
            // batch tries again.
            if (written <= 0) break;
            bytes.remove_prefix(static_cast<std::size_t>(written));
            size_ += static_cast<std::size_t>(written);
        }
        pending_.clear();
        if (!fd_) open();
    }

private:
    void open() {
        fd_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
        struct stat status {};
        size_ = fd_ && ::fstat(fd_.get(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
        if (fd_) ::fchmod(fd_.get(), 0644);
    }

    void rotate() {
        const fs::path previous = path_.string() + ".0";
        if (::rename(path_.c_str(), previous.c_str()) != 0)
            std::cerr << "sim-syslogd: cannot move " << path_ << " to " << previous << std::endl;
        open();
        // Still the old file when it could not be moved: start it afresh
        // rather than let it grow.
        if (fd_ && size_ > 0 && ::ftruncate(fd_.get(), 0) == 0) size_ = 0;
    }

    fs::path path_;
    std::size_t limit_;
    FileDescriptor fd_;
    std::size_t size_ = 0;
    std::string pending_;
};

// Binds under a temporary name and renames into place, so the socket's path
// appears only once it receives.
FileDescriptor bindAt(const fs::path& path) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const fs::path fresh = path.string() + ".new";
    sockaddr_un address{};
    if (!socket || !unixSocketAddress(fresh, address)) return {};
    // The sender's process as the kernel knows it comes with each datagram.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // Room for a burst while a batch is written out.
    const int room = 8 << 20;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::unlink(fresh.c_str());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(fresh.c_str(), 0666) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return {};
    }
    return socket;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
    return escapeControls(name);
}

pid_t senderOf(msghdr& header) {
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_CREDENTIALS &&
            control->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(control), sizeof credentials);
            return credentials.pid;
        }
    }
    return 0;
}

[[noreturn]] void receive(int socket, const fs::path& directory, std::size_t limit) {
    LogFile systemLog(directory / systemLogName, limit), records(directory / systemRecordsName, limit);
    const std::string host = hostName();
    std::vector<std::array<char, maxMessageLength>> buffers(batchSize);
    std::vector<std::array<char, CMSG_SPACE(sizeof(ucred))>> controls(batchSize);
    std::vector<iovec> vectors(batchSize);
    std::vector<mmsghdr> headers(batchSize);
    for (;;) {
        for (std::size_t i = 0; i < batchSize; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_control = controls[i].data();
            headers[i].msg_hdr.msg_controllen = controls[i].size();
        }
        // Waits for the first datagram, then takes what else is there.
        const int count = ::recvmmsg(socket, headers.data(), batchSize, MSG_WAITFORONE, nullptr);
        if (count < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        for (int i = 0; i < count; ++i) {
            const std::string_view datagram(buffers[i].data(),
                                            std::min<std::size_t>(headers[i].msg_len, maxMessageLength));
            const Record record = recordOf(parseDatagram(datagram), now.tv_sec, static_cast<int>(now.tv_nsec / 1000),
                                           senderOf(headers[i].msg_hdr));
            systemLog.add(systemLogLine(record, host));
            records.add(recordsLine(record));
        }
        systemLog.flush();
        records.flush();
    }
}

}  // namespace
}  // namespace velmorandi::sim

int main(int argc, char**) {
    using namespace velmorandi;
    using namespace velmorandi::sim;
    if (argc > 1) {
        std::cerr << "usage: sim-syslogd" << std::endl;
        return 64;
    }
    const fs::path socketPath = syslogSocket(), directory = systemLogDirectory();
    try {
        createDirectories(directory, 0755);
    } catch (const std::exception&) {
        std::cerr << "sim-syslogd: cannot create " << directory << std::endl;
        return 1;
    }
    ::umask(022);
    const FileDescriptor socket = bindAt(socketPath);
    if (!socket) {
        std::cerr << "sim-syslogd: cannot bind " << socketPath << std::endl;
        return 1;
    }
    if (::chdir("/") != 0) return 1;

    velmorandi::sim::removeSocketAndExitOnSignal(socketPath);

    receive(socket.get(), directory, systemLogLimit());
}
