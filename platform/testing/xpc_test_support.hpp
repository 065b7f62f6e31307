#pragma once

// Helpers for the XPC stand-in's unit tests only.

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/xpc/xpc_frames.hpp"
#include "platform/xpc/xpc_listener.hpp"

namespace velmorandi::testing {

// The service the tests listen on, and the requirement that admits the test
// program itself (it is signed as com.velmorandi.test.platform-xpc).
inline constexpr const char* serviceName = "com.velmorandi.test.service";
inline constexpr const char* selfRequirement = "identifier \"com.velmorandi.test.platform-xpc\"";

// Runs a listener's accept loop on a thread of its own while it lives.
class ServingListener {
public:
    explicit ServingListener(XPCListener& listener) : listener_(listener) {
        listener_.resume();
        thread_ = std::thread([this] { listener_.run(); });
    }
    ServingListener(const ServingListener&) = delete;
    ServingListener& operator=(const ServingListener&) = delete;
    ~ServingListener() {
        listener_.stop();
        thread_.join();
    }

private:
    XPCListener& listener_;
    std::thread thread_;
};

// What a listener's delegate and request handler saw.
class Recorder {
public:
    void connection(const IncomingConnection& incoming) {
        const std::lock_guard lock(mutex_);
        connections_.push_back(incoming);
    }
    void request(const std::string& bytes) {
        {
            const std::lock_guard lock(mutex_);
            requests_.push_back(bytes);
        }
        changed_.notify_all();
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        connections_.clear();
        requests_.clear();
    }
    std::vector<IncomingConnection> connections() {
        const std::lock_guard lock(mutex_);
        return connections_;
    }
    std::vector<std::string> requests() {
        const std::lock_guard lock(mutex_);
        return requests_;
    }
    bool waitForRequests(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<IncomingConnection> connections_;
    std::vector<std::string> requests_;
};

// A client speaking the wire directly, from this process.
class RawClient {
public:
    explicit RawClient(const std::filesystem::path& path) : socket_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        unixSocketAddress(path, address);
        connected_ = ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        const timeval timeout{10, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    bool connected() const { return connected_; }
    int get() const { return socket_.get(); }

    bool send(const std::string& bytes) {
        return ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool sendFrame(const std::string& payload) {
        return send(xpcFrameHeader(static_cast<std::uint32_t>(payload.size())) + payload);
    }

    // Up to `length` bytes; fewer when the stream ends (or times out) first.
    std::string receive(std::size_t length) {
        std::string bytes;
        while (bytes.size() < length) {
            char buffer[4096];
            const ssize_t count = ::recv(socket_.get(), buffer, std::min(sizeof buffer, length - bytes.size()), 0);
            if (count <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        return bytes;
    }
    bool accepted() { return receive(1) == std::string(1, xpcAcceptByte); }
    std::optional<std::string> receiveFrame() {
        const std::string header = receive(4);
        if (header.size() != 4) return std::nullopt;
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        const std::size_t length =
            (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | std::size_t{h[3]};
        std::string payload = receive(length);
        if (payload.size() != length) return std::nullopt;
        return payload;
    }
    // Whether the listener has closed its end (nothing more to read).
    bool closed() {
        char byte;
        const ssize_t count = ::recv(socket_.get(), &byte, 1, 0);
        return count == 0 || (count < 0 && errno == ECONNRESET);
    }

private:
    FileDescriptor socket_;
    bool connected_ = false;
};

// A RawClient connected as user `uid` (root only; nothing otherwise). The
// kernel records the credentials of the thread that connects, so the user
// is taken on a thread of its own and for that thread alone (the system call
// itself: the C library's would change every thread of the process).
inline std::unique_ptr<RawClient> connectAs(uid_t uid, const std::filesystem::path& path) {
    std::unique_ptr<RawClient> client;
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, uid, -1) == 0) client = std::make_unique<RawClient>(path);
    }).join();
    return client;
}

}  // namespace velmorandi::testing
