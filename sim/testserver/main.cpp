// sim-test-server: the far side of the simulated Mac's test network. It
// listens on a Unix socket only root can reach (mode 0600, by default
// /var/run/sim/test-server.sock), so that a login user reaches it only
// through the proxy core, which sends a first line telling how the client
// came and then relays the client's bytes (answer.hpp). Each visitor gets
// one answer, then the connection closes.
//
//   sim-test-server [SOCKET]
//
// Bounds: 64 visitors at once (more are closed at once), a first line of
// 512 bytes, a request head of 8 KiB, and 10 s for a whole visit.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "sim/ruvo/test_network.hpp"
#include "sim/stop_on_signal.hpp"
#include "sim/testserver/answer.hpp"

namespace {

using velmorandi::FileDescriptor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t visitorsAtOnce = 64;
constexpr std::size_t headLimit = 8192;
constexpr auto visitLimit = std::chrono::seconds(10);

struct Visitor {
    FileDescriptor fd;
    std::string in, out;
    std::optional<velmorandi::sim::Visit> visit;
    bool answered = false, done = false;
    Clock::time_point deadline;
};

// Reads what is there; false once the visitor is gone or has sent too much.
bool readFrom(Visitor& visitor, bool& ended) {
    char chunk[4096];
    const ssize_t count = ::recv(visitor.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (count < 0) return errno == EAGAIN || errno == EINTR;
    if (count == 0) ended = true;
    visitor.in.append(chunk, static_cast<std::size_t>(count));
    if (!visitor.visit) {
        const auto end = visitor.in.find('\n');
        if (end == std::string::npos) return visitor.in.size() < velmorandi::sim::testnet::firstLineLimit && !ended;
        visitor.visit = velmorandi::sim::parseVisit(std::string_view(visitor.in).substr(0, end));
        if (!visitor.visit) return false;
        visitor.in.erase(0, end + 1);
    }
    if (visitor.in.size() > headLimit) visitor.in.resize(headLimit);
    return true;
}

void step(Visitor& visitor, short events) {
    if (!visitor.answered && (events & (POLLIN | POLLHUP | POLLERR))) {
        bool ended = false;
        if (!readFrom(visitor, ended)) {
            visitor.done = true;
            return;
        }
        if (visitor.visit) {
            if (auto answer = velmorandi::sim::answerFor(*visitor.visit, visitor.in, ended, headLimit)) {
                visitor.out = std::move(*answer);
                visitor.answered = true;
            }
        }
        if (ended && !visitor.answered) visitor.done = true;
    }
    if (visitor.answered && !visitor.out.empty()) {
        const ssize_t count =
            ::send(visitor.fd.get(), visitor.out.data(), visitor.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) visitor.out.erase(0, static_cast<std::size_t>(count));
        if (count < 0 && errno != EAGAIN && errno != EINTR) visitor.done = true;
    }
    if (visitor.answered && visitor.out.empty()) visitor.done = true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : velmorandi::sim::testnet::defaultSocket;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::cerr << "sim-test-server: socket path too long: " << path << std::endl;
        return 64;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    velmorandi::sim::removeSocketAndExitOnSignal(path);

    FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::unlink(path.c_str());
    const mode_t mask = ::umask(0177);
    const bool bound =
        listener && ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(mask);
    if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 128) != 0) {
        std::cerr << "sim-test-server: cannot listen at " << path << ": " << std::strerror(errno) << std::endl;
        return 1;
    }
    std::cout << "sim-test-server: listening at " << path << std::endl;

    std::list<Visitor> visitors;
    for (;;) {
        std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
        std::optional<Clock::time_point> next;
        for (const auto& visitor : visitors) {
            fds.push_back({visitor.fd.get(), static_cast<short>(visitor.answered ? POLLOUT : POLLIN), 0});
            if (!next || visitor.deadline < *next) next = visitor.deadline;
        }
        int timeout = -1;
        if (next)
            timeout = static_cast<int>(
                std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count()));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;

        std::size_t i = 1;
        for (auto& visitor : visitors) {
            if (fds[i].revents) step(visitor, fds[i].revents);
            ++i;
        }
        const auto now = Clock::now();
        visitors.remove_if([&](const Visitor& visitor) { return visitor.done || visitor.deadline <= now; });
        if (fds[0].revents & POLLIN) {
            for (int accepted = 0; accepted < 16; ++accepted) {
                FileDescriptor fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (!fd) break;
                if (visitors.size() >= visitorsAtOnce) continue;
                visitors.push_back({std::move(fd), {}, {}, {}, false, false, now + visitLimit});
            }
        }
    }
}
