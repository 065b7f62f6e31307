/*
 * Runs one child from start to exit: the descriptors for its standard streams are made first, the
 * launch takes their numbers, the output is drained, and only then is the exit awaited. That order
 * matters, because a child blocked on a full pipe would never exit. Descriptors opened here are
 * close-on-exec and owned by local variables, so an exception at any step closes them.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/pipe_reader.hpp"

namespace velmorandi {
namespace {

FileDescriptor openNullDevice(int flags) {
    FileDescriptor device(::open("/dev/null", flags | O_CLOEXEC));
    if (!device) throw Error(std::string(cocoaErrorDomain), 256);
    return device;
}

void readToEnd(int fd, const std::optional<std::size_t>& limit, ChildResult& result) {
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        std::size_t keep = static_cast<std::size_t>(count);
        // The output never grows past the limit, so the subtraction cannot wrap. With a limit of
        // 1000 and a first read of 65536, keep becomes 1000; later reads keep 0 but still empty
        // the pipe. Output of exactly 1000 bytes does not count as exceeded.
        if (limit && result.output.size() + keep > *limit) {
            keep = *limit - result.output.size();
            result.outputExceeded = true;
        }
        result.output.append(buffer, keep);
    }
}

}  // namespace

ChildResult runChild(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                     const ChildOptions& options) {
    ChildLaunch launch{executable, arguments};
    FileDescriptor input, readEnd, writeEnd, discard;
    if (options.input == ChildInput::nullDevice) {
        input = openNullDevice(O_RDONLY);
        launch.standardInput = input.get();
    }
    if (options.output != ChildOutput::inherited) {
        Pipe ends = makePipe();
        readEnd = std::move(ends.readEnd);
        writeEnd = std::move(ends.writeEnd);
        launch.standardOutput = writeEnd.get();
        if (options.output == ChildOutput::joined) {
            launch.standardError = writeEnd.get();
        } else {
            discard = openNullDevice(O_WRONLY);
            launch.standardError = discard.get();
        }
    }

    ChildProcess child(launch);
    ChildResult result;
    if (readEnd) {
        writeEnd.reset();  // so the read ends when the child and its descendants close theirs
        readToEnd(readEnd.get(), options.outputLimit, result);
    }
    child.waitUntilExit();
    // Without its exit status nothing tells whether the program succeeded.
    if (!child.terminationStatus()) throw Error(std::string(cocoaErrorDomain), 256);
    result.status = *child.terminationStatus();
    return result;
}

}  // namespace velmorandi
