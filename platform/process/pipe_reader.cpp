/*
 * A thread belonging to each reader sits in poll on two pipes, the one being read and a private
 * wake pipe, and hands each chunk to the receiver. The mutex delivering_ is held across that call,
 * so discard waits for a delivery in progress before it returns. For the same reason the receiver
 * must not call discard or waitForEnd: its thread already holds the mutex.
 */
#include "platform/process/pipe_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error.hpp"

namespace velmorandi {

Pipe makePipe() {
    int ends[2];
    // Close-on-exec from the start, so that a child spawned meanwhile by
    // another thread cannot inherit an end. macOS has no pipe2: there it is
    // pipe and FD_CLOEXEC, under the lock that spawning takes.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Error(std::string(cocoaErrorDomain), 256);
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

PipeReader::PipeReader(FileDescriptor readEnd, Receiver receive)
    : readEnd_(std::move(readEnd)), wake_(makePipe()), receive_(std::move(receive)) {
    thread_ = std::thread([this] { readUntilEnd(); });
}

PipeReader::~PipeReader() {
    const char byte = 0;
    // One byte makes the wake pipe readable and so ends a poll that has no timeout; without it the
    // join could wait forever.
    while (::write(wake_.writeEnd.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void PipeReader::discard() {
    const std::lock_guard lock(delivering_);
    discarding_ = true;
}

bool PipeReader::waitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(delivering_);
    return ended_.wait_for(lock, timeout, [this] { return atEnd_; });
}

void PipeReader::readUntilEnd() {
    static constexpr std::size_t chunkSize = 64 * 1024;
    std::string buffer(chunkSize, '\0');
    for (;;) {
        pollfd ready[2] = {{readEnd_.get(), POLLIN, 0}, {wake_.readEnd.get(), POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready[1].revents != 0) return;
        const ssize_t count = ::read(readEnd_.get(), buffer.data(), chunkSize);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Taken only after the read, so waiting for data never holds up discard or waitForEnd.
        const std::lock_guard lock(delivering_);
        if (count <= 0) {
            atEnd_ = true;
            ended_.notify_all();
            return;
        }
        if (!discarding_) receive_(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
}

}  // namespace velmorandi
