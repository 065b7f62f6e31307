#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/file_descriptor.hpp"
#include "platform/limits.hpp"

namespace velmorandi {

// The wire of the XPC stand-in. A Mach service N of the system domain is the
// Unix stream socket <socket directory>/N. The listener answers a connection
// it accepts with the single byte xpcAcceptByte, one it refuses by closing it
// with nothing written. Frames in both directions: a 4-byte big-endian
// length, then that many bytes.

inline constexpr const char* defaultXPCSocketDirectory = "/var/run/xpc";
inline constexpr char xpcAcceptByte = 0x06;

inline constexpr std::string_view posixErrorDomain = "NSPOSIXErrorDomain";

// Codes of cocoaErrorDomain that XPC connections report.
inline constexpr int xpcConnectionInterrupted = 4097;
inline constexpr int xpcConnectionInvalid = 4099;
inline constexpr int xpcConnectionCodeSigningRequirementFailure = 4102;

// Fills `address` for the socket at `path`; false when the path is too long.
bool unixSocketAddress(const std::filesystem::path& path, struct sockaddr_un& address);

// The 4-byte header of a frame of `length` bytes.
std::string xpcFrameHeader(std::uint32_t length);

enum class IOStatus {
    complete,
    closed,     // end of stream, reset, or any other failure of the socket
    oversized,  // a frame header announced more than the limit
    timedOut,
    woken,  // the wake descriptor became readable
};

// Blocking transfers over a non-blocking socket that end early when the
// wake descriptor (an eventfd or pipe that is never drained; -1 for none)
// becomes readable or the deadline passes. Sends never raise SIGPIPE.
class SocketIO {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    SocketIO(int socket, int wake) : socket_(socket), wake_(wake) {}

    // From now on every byte received must have been sent by process `pid`
    // (the socket needs SO_PASSCRED); bytes from any other sender, or
    // without credentials, end the transfer as closed.
    void requireSender(pid_t pid) { sender_ = pid; }

    IOStatus send(std::string_view bytes, Deadline deadline = std::nullopt);
    IOStatus sendFrame(std::string_view payload, Deadline deadline = std::nullopt);
    IOStatus receive(char* buffer, std::size_t length, Deadline deadline = std::nullopt);
    // Reads one frame into `payload`, of which it keeps the first `kept`
    // bytes; the rest is read in small pieces and dropped. The header is
    // checked against `limit` before anything is allocated, and the payload
    // grows only as its bytes arrive.
    IOStatus receiveFrame(std::string& payload, std::size_t limit = maxXPCFrameLength,
                          Deadline deadline = std::nullopt, std::size_t kept = maxXPCFrameLength);

private:
    // Waits until the socket is ready for `events`.
    IOStatus wait(short events, const Deadline& deadline);

    int socket_;
    int wake_;
    std::optional<pid_t> sender_;
};

// An eventfd whose readability tells waiting transfers to stop.
class WakeSignal {
public:
    WakeSignal();
    int get() const { return fd_.get(); }
    void raise();

private:
    FileDescriptor fd_;
};

}  // namespace velmorandi
