/*
 * Moves whole strings to and from file descriptors, repeating calls that a signal interrupts or
 * that transfer only part of the bytes.
 */
#include "sim/authorization/descriptor_bytes.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace velmorandi::sim {

void writeAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
    }
}

std::string contentsOf(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        // Zero is the end of the file. An error ends the loop too, returning the bytes read so
        // far, and the caller cannot tell the two apart.
        if (count <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

}  // namespace velmorandi::sim
