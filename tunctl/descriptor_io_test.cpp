#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/files/file_descriptor.hpp"
#include "tunctl/local_control_main.hpp"

namespace velmorandi {
namespace {

using namespace std::chrono_literals;

struct NonBlockingPipe {
    NonBlockingPipe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = FileDescriptor(ends[0]);
        writeEnd = FileDescriptor(ends[1]);
    }
    FileDescriptor readEnd, writeEnd;
};

std::string readToEnd(const ToolIO& io) {
    std::string bytes;
    char buffer[4096];
    while (const std::size_t count = io.read(buffer, sizeof buffer)) bytes.append(buffer, count);
    return bytes;
}

// The desktop application may hand the tool a non-blocking pipe and write
// its request only later, or in pieces.
TEST(DescriptorIO, ANonBlockingInputIsReadToItsEnd) {
    NonBlockingPipe pipe;
    const ToolIO io = ToolIO::onDescriptors(pipe.readEnd.get(), -1);
    // The delay makes the first read find an empty pipe, so it must wait rather than report the
    // end.
    std::thread application([&] {
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(::write(pipe.writeEnd.get(), "{\"action\":", 10), 10);
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::write(pipe.writeEnd.get(), "\"ping\"}", 7), 7);
        pipe.writeEnd.reset();
    });
    EXPECT_EQ(readToEnd(io), R"({"action":"ping"})");
    application.join();
}

TEST(DescriptorIO, ANonBlockingOutputGetsTheWholeReply) {
    NonBlockingPipe pipe;
    const ToolIO io = ToolIO::onDescriptors(-1, pipe.writeEnd.get());
    const std::string reply(1 << 20, 'r');  // many times what the pipe holds
    std::string received;
    std::thread application([&] {
        // The delay lets the pipe fill, so the writer meets a full pipe and must wait. The next
        // call makes only the read end blocking, since each end has its own status flags.
        std::this_thread::sleep_for(300ms);
        ::fcntl(pipe.readEnd.get(), F_SETFL, 0);
        char buffer[65536];
        while (const ssize_t count = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) {
            if (count < 0) break;
            received.append(buffer, static_cast<std::size_t>(count));
        }
    });
    io.write(reply);
    // The reading thread stops at the end of its input, so without this the join would hang.
    pipe.writeEnd.reset();
    application.join();
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_EQ(received, reply);
}

TEST(DescriptorIO, AReaderThatWentAwayEndsTheReply) {
    ::signal(SIGPIPE, SIG_IGN);  // as the tool does
    NonBlockingPipe pipe;
    pipe.readEnd.reset();
    // With SIGPIPE ignored the write fails with EPIPE, and that ends the loop.
    ToolIO::onDescriptors(-1, pipe.writeEnd.get()).write("{\"ok\":true}\n");  // returns
    char byte;
    EXPECT_EQ(ToolIO::onDescriptors(-1, -1).read(&byte, 1), 0u) << "a bad descriptor ends the input";
}

}  // namespace
}  // namespace velmorandi
