// A client of the XPC stand-in for tests, judged by its own executable:
//
//   xpc_probe SOCKET [--uid N] [--announce N] REQUEST
//
// Connects to SOCKET (after taking user id N, when given and run by root),
// writes one frame holding REQUEST at once, without waiting for the accept
// byte (a header announcing N bytes when --announce is given), then copies to
// standard output what it receives: the accept byte and one reply frame, or
// less when the listener closes first. Exit status 0 when the listener
// closed or the reply is complete, 2 when nothing came for 10 s, 1 on usage
// or set-up errors.
#include <grp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Reads exactly `length` bytes, copying them to standard output. 0 when
// complete, 1 when the stream ended first, 2 on timeout.
int relay(int fd, std::size_t length, std::string& bytes) {
    while (length > 0) {
        char buffer[4096];
        const ssize_t count = ::recv(fd, buffer, std::min(length, sizeof buffer), 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 2;
        if (count <= 0) return 1;
        std::fwrite(buffer, 1, static_cast<std::size_t>(count), stdout);
        bytes.append(buffer, static_cast<std::size_t>(count));
        length -= static_cast<std::size_t>(count);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 1;
    const char* socketPath = argv[1];
    long uid = -1;
    long long announce = -1;
    int index = 2;
    for (; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--uid") == 0)
            uid = std::strtol(argv[index + 1], nullptr, 10);
        else if (std::strcmp(argv[index], "--announce") == 0)
            announce = std::strtoll(argv[index + 1], nullptr, 10);
        else
            break;
    }
    if (index + 1 != argc) return 1;
    const std::string request = argv[index];

    if (uid >= 0) {
        const auto id = static_cast<uid_t>(uid);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) return 1;
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(socketPath) >= sizeof address.sun_path) return 1;
    std::strcpy(address.sun_path, socketPath);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    const auto length = static_cast<std::uint32_t>(announce >= 0 ? announce : static_cast<long long>(request.size()));
    std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                         static_cast<char>(length >> 8), static_cast<char>(length)};
    frame += request;
    sendAll(fd, frame);  // a refusing listener may have closed already

    std::string received;
    int status = relay(fd, 1, received);
    if (status == 0) status = relay(fd, 4, received);
    if (status == 0) {
        const auto* header = reinterpret_cast<const unsigned char*>(received.data() + 1);
        const std::size_t replyLength = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                        (std::size_t{header[2]} << 8) | std::size_t{header[3]};
        status = relay(fd, replyLength, received);
    }
    std::fflush(stdout);
    return status == 2 ? 2 : 0;
}
