#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "platform/file_descriptor.hpp"

namespace velmorandi {

// Delivers what arrives on the reading end of a pipe, chunk by chunk (at
// most 64 KiB each), to a receiver on a thread of its own, until end of file
// or until it is cancelled. The receiver must be safe to call on that thread.
class PipeReader {
public:
    using Receiver = std::function<void(std::string_view chunk)>;

    PipeReader(FileDescriptor readEnd, Receiver receive);
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    // Cancels: once it returns, the receiver is not called again.
    ~PipeReader();

private:
    void readUntilEnd();

    FileDescriptor readEnd_;
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;
    Receiver receive_;
    std::thread thread_;
};

}  // namespace velmorandi
