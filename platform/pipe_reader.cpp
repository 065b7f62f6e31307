/*
 * Reads a pipe on a thread of its own and hands each chunk to the receiver until the pipe ends or
 * fails. The destructor writes a byte to a second pipe, which wakes the thread from a poll()
 * without a timeout, and then joins it. The view given to the receiver points into a buffer that
 * the next read overwrites.
 */
#include "platform/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velmorandi {

PipeReader::PipeReader(FileDescriptor readEnd, Receiver receive)
    : readEnd_(std::move(readEnd)), receive_(std::move(receive)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    wakeRead_ = FileDescriptor(wake[0]);
    wakeWrite_ = FileDescriptor(wake[1]);
    thread_ = std::thread([this] { readUntilEnd(); });
}

PipeReader::~PipeReader() {
    const char byte = 0;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void PipeReader::readUntilEnd() {
    static constexpr std::size_t chunkSize = 64 * 1024;
    std::string buffer(chunkSize, '\0');
    for (;;) {
        pollfd ready[2] = {{readEnd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the data, so a writer that keeps the pipe full cannot put off the stop.
        if (ready[1].revents != 0) return;
        const ssize_t count = ::read(readEnd_.get(), buffer.data(), chunkSize);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) return;
        receive_(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
}

}  // namespace velmorandi
