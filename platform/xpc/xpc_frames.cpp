/*
 * Moves length-prefixed frames over a non-blocking socket. Each transfer tries the system call
 * first and falls back to poll only when the socket would block, so the deadline and the wake
 * descriptor are looked at only then. A status other than complete ends the whole transfer and
 * passes up unchanged, possibly in the middle of a frame, after which the stream has no known
 * frame boundary. Deadlines are points in time, so the header and payload of one frame share a
 * single allowance.
 */
#include "platform/xpc/xpc_frames.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

// Frames up to this size are copied behind their header and sent at once.
constexpr std::size_t smallFrame = 64 * 1024;

}  // namespace

bool unixSocketAddress(const std::filesystem::path& path, struct sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The size must stay below that of the array so that a zero byte from the clearing above ends
    // the path: with an array of 108 bytes, 107 fit. An embedded NUL would cut the name short, and
    // a leading one would name an abstract socket.
    if (text.empty() || text.size() >= sizeof address.sun_path || text.find('\0') != std::string::npos) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

// Most significant byte first: 300 is 0x012C and becomes 00 00 01 2C.
std::string xpcFrameHeader(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

IOStatus SocketIO::wait(short events, const Deadline& deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as passed. Waits
            // longer than a minute go round the loop again after each poll that ends with nothing
            // ready.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return IOStatus::timedOut;
            timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        }
        struct pollfd fds[2] = {{socket_, events, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return IOStatus::closed;
        // Looked at before the socket, so a wake wins when both are ready.
        if (wake_ >= 0 && (fds[1].revents & POLLIN)) return IOStatus::woken;
        // Errors and hang-ups are reported by the transfer that follows.
        if (fds[0].revents != 0) return IOStatus::complete;
    }
}

IOStatus SocketIO::send(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const ssize_t count = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const auto status = wait(POLLOUT, deadline); status != IOStatus::complete) return status;
            continue;
        }
        return IOStatus::closed;
    }
    return IOStatus::complete;
}

IOStatus SocketIO::sendFrame(std::string_view payload, Deadline deadline) {
    // Refused before the header goes out, so the stream stays at a frame boundary.
    if (payload.size() > maxXPCFrameLength) return IOStatus::oversized;
    const std::string header = xpcFrameHeader(static_cast<std::uint32_t>(payload.size()));
    // A small frame leaves in one piece, so that the peer wakes once for it.
    if (payload.size() <= smallFrame) return send(header + std::string(payload), deadline);
    if (const auto status = send(header, deadline); status != IOStatus::complete) return status;
    return send(payload, deadline);
}

IOStatus SocketIO::receive(char* buffer, std::size_t length, Deadline deadline) {
    while (length > 0) {
        // Data of different senders never arrives in one read, so the
        // credentials of a read cover every byte of it.
        struct iovec part {
            buffer, length
        };
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
        struct msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (sender_) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        const ssize_t count = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
        if (count > 0 && sender_) {
            const struct cmsghdr* header = CMSG_FIRSTHDR(&message);
            struct ucred credentials {};
            if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
                (message.msg_flags & MSG_CTRUNC) != 0)
                return IOStatus::closed;
            // Copied out because CMSG_DATA need not be aligned for a ucred.
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            if (credentials.pid != *sender_) return IOStatus::closed;
        }
        if (count > 0) {
            buffer += count;
            length -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const auto status = wait(POLLIN, deadline); status != IOStatus::complete) return status;
            continue;
        }
        // Also reached at end of stream, where recvmsg gives 0, even if part of `length` has
        // arrived.
        return IOStatus::closed;
    }
    return IOStatus::complete;
}

IOStatus SocketIO::receiveFrame(std::string& payload, std::size_t limit, Deadline deadline, std::size_t kept) {
    unsigned char header[4];
    if (const auto status = receive(reinterpret_cast<char*>(header), sizeof header, deadline);
        status != IOStatus::complete)
        return status;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (length > limit) return IOStatus::oversized;
    payload.clear();
    payload.shrink_to_fit();
    const std::size_t keeping = std::min(length, kept);
    char buffer[65536];
    // Reads the whole payload, even past what is kept, so that the next read starts at the next
    // frame. With a length of 150000 and 100000 kept, the chunks are 65536, 65536 and 18928 bytes,
    // of which 65536, 34464 and 0 are taken; the space reserved is 65536, then 100000 rather than
    // the doubled 131072.
    for (std::size_t received = 0; received < length;) {
        const std::size_t chunk = std::min(sizeof buffer, length - received);
        if (const auto status = receive(buffer, chunk, deadline); status != IOStatus::complete) return status;
        received += chunk;
        const std::size_t taken = std::min(chunk, keeping - payload.size());
        if (taken == 0) continue;
        // Grows by doubling, as a string does, but never past what is kept.
        if (payload.capacity() < payload.size() + taken)
            payload.reserve(std::min(keeping, std::max(2 * payload.capacity(), payload.size() + taken)));
        payload.append(buffer, taken);
    }
    return IOStatus::complete;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw Error(std::string(posixErrorDomain), errno);
}

void WakeSignal::raise() {
    const std::uint64_t one = 1;
    // Nothing here reads the count back, so the descriptor stays readable for every transfer that
    // polls it. The write can fail when the counter is full, but then the descriptor is readable
    // already.
    [[maybe_unused]] const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
}

}  // namespace velmorandi
