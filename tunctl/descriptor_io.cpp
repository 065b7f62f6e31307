#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "tunctl/local_control_main.hpp"

namespace velmorandi {
namespace {

// Waits until `fd` is ready for `events`, or has an error or hang-up that
// the next call reports; the desktop application may hand over a
// non-blocking pipe and write into it later.
void awaitReady(int fd, short events) {
    pollfd ready{.fd = fd, .events = events, .revents = 0};
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

ToolIO ToolIO::onDescriptors(int input, int output) {
    return {
        // A read that would block waits for input: only the end of the
        // input, or a failure other than an interruption, ends it.
        .read = [input](char* buffer, std::size_t size) -> std::size_t {
            for (;;) {
                const ssize_t count = ::read(input, buffer, size);
                if (count >= 0) return static_cast<std::size_t>(count);
                if (wouldBlock(errno))
                    awaitReady(input, POLLIN);
                else if (errno != EINTR)
                    return 0;
            }
        },
        // A reader that went away gets no more; the exit status stays.
        .write =
            [output](std::string_view bytes) {
                while (!bytes.empty()) {
                    const ssize_t count = ::write(output, bytes.data(), bytes.size());
                    if (count > 0) {
                        bytes.remove_prefix(static_cast<std::size_t>(count));
                    } else if (count < 0 && wouldBlock(errno)) {
                        awaitReady(output, POLLOUT);
                    } else if (count == 0 || errno != EINTR) {
                        return;
                    }
                }
            },
    };
}

}  // namespace velmorandi
