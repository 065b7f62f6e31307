#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/files/file_descriptor.hpp"

namespace velmorandi {

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
};

// A new pipe whose ends are closed on exec. Throws Error{cocoaErrorDomain,
// 256} when none can be made.
Pipe makePipe();

// Delivers what arrives on the reading end of a pipe, chunk by chunk (at
// most 64 KiB each), to a receiver on a thread of its own, until end of file
// or until it is cancelled. The receiver must be safe to call on that thread.
class PipeReader {
public:
    using Receiver = std::function<void(std::string_view chunk)>;

    PipeReader(FileDescriptor readEnd, Receiver receive);
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    // Cancels: once it returns, the receiver is not called again, and the
    // reading end is closed.
    ~PipeReader();

    // From now on what arrives is read and dropped, so that the writer never
    // blocks on a full pipe nor meets a closed one. Once it returns, the
    // receiver is not called again.
    void discard();

    // Waits until the writers' end of file has been read, so that everything
    // written before it has been delivered, or until `timeout` has passed;
    // true when it has been read.
    bool waitForEnd(std::chrono::milliseconds timeout);

private:
    void readUntilEnd();

    FileDescriptor readEnd_;
    Pipe wake_;
    Receiver receive_;
    std::mutex delivering_;
    bool discarding_ = false;  // guarded by delivering_
    std::condition_variable ended_;
    bool atEnd_ = false;  // guarded by delivering_
    std::thread thread_;
};

}  // namespace velmorandi
