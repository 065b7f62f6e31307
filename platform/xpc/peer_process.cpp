#include "platform/xpc/peer_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace velmorandi {
namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;  // Linux 6.5; older C library headers lack it
#endif

FileDescriptor peerPidfd(int socket, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0)
        return FileDescriptor(pidfd);
    if (errno != ENOPROTOOPT && errno != EINVAL) return {};
    // Older kernels: pin the id right away. Only the kernel's option can
    // rule out that the peer exited and its id passed to a newer process in
    // the moment before; the accept path keeps that moment short.
    return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the process behind the pidfd still exists (running or not yet
// reaped), so its id cannot have been handed to another process.
bool present(int pidfd) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) return true;
    return errno == EPERM;  // exists, but belongs to someone we may not signal
}

std::optional<std::string> readSmallFile(int directory, const char* name, std::size_t limit) {
    const FileDescriptor file(::openat(directory, name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (bytes.size() > limit) return std::nullopt;
    }
}

std::optional<unsigned long long> startTimeOf(int directory) {
    const auto stat = readSmallFile(directory, "stat", 4096);
    if (!stat) return std::nullopt;
    return processStartTime(*stat);
}

}  // namespace

std::optional<unsigned long long> processStartTime(std::string_view statText) {
    // "PID (COMM) STATE ..." where COMM may hold blanks and parentheses; the
    // start time is the 22nd field, the 20th after the last ')'.
    const auto close = statText.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = statText.substr(close + 1);
    for (int field = 3; field <= 22; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            unsigned long long value = 0;
            const auto [last, error] = std::from_chars(rest.data(), rest.data() + end, value);
            if (error != std::errc() || last != rest.data() + end) return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::optional<PeerProcess> PeerProcess::ofSocket(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    FileDescriptor pidfd = peerPidfd(socket, credentials.pid);
    if (!pidfd) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(credentials.pid);
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The directory was opened while the pidfd's process held the id, so it
    // is that process's directory; a /proc directory stays bound to its
    // process and reads fail once it has gone.
    if (!directory || !present(pidfd.get())) return std::nullopt;
    const auto startTime = startTimeOf(directory.get());
    if (!startTime) return std::nullopt;
    return PeerProcess(credentials.pid, credentials.uid, std::move(pidfd), std::move(directory), *startTime);
}

bool PeerProcess::unchanged() const {
    return startTimeOf(directory_.get()) == startTime_ && present(pidfd_.get());
}

FileDescriptor PeerProcess::openExecutable() const {
    if (!unchanged()) return {};
    FileDescriptor executable(::openat(directory_.get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!executable || !unchanged()) return {};
    return executable;
}

std::optional<std::string> PeerProcess::firstArgument() const {
    if (!unchanged()) return std::nullopt;
    auto arguments = readSmallFile(directory_.get(), "cmdline", 1 << 20);
    if (!arguments || !unchanged()) return std::nullopt;
    const auto end = arguments->find('\0');
    if (end == std::string::npos || end == 0) return std::nullopt;
    arguments->resize(end);
    return arguments;
}

std::optional<std::string> executablePathOf(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char path[4096];
    const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::nullopt;
    return std::string(path, static_cast<std::size_t>(length));
}

}  // namespace velmorandi
