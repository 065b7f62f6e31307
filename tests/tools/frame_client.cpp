// A client of the daemon's socket that speaks the frame protocol itself, for
// the end-to-end tests of hostile peers and of load:
//
//   frame_client SOCKET session REQUEST...
//       one connection; every request written at once, one after another,
//       then the replies read back. Prints "accepted" or "refused", then one
//       reply a line, or "closed" when the connection ends early.
//   frame_client SOCKET raw HEX [--hold]
//       writes the bytes HEX after connecting; prints "refused", or
//       "accepted" and then "closed" when the daemon closes the connection
//       within 5 s, else "open" (with --hold it then stays until killed).
//   frame_client SOCKET hold COUNT [SECONDS]
//       opens COUNT connections that never send; after SECONDS (2 unless
//       given) prints "accepted A refused R pending P" and stays until killed.
//   frame_client SOCKET renew COUNT
//       keeps COUNT connections that never send open, and opens another at
//       once for each that the daemon refuses or closes. Prints "holding
//       COUNT" once all are accepted at the same time; on SIGTERM prints
//       "holding H closed C refused R" (C: closed after the accept byte) and
//       exits.
//   frame_client SOCKET load SECONDS REQUEST...
//       one connection for SECONDS: the requests written in a row, their
//       replies read back and matched to them, again and again. Prints
//       "requests N mismatches M errors E max-log-lines L max-latency-ms T".
//   frame_client SOCKET exec-race PROGRAM ARGUMENT...
//       connects, leaves the socket to a child, and replaces itself by
//       PROGRAM at once. The child waits for the accept byte and sends a
//       ping: prints "served" with the reply, or "refused".
//   frame_client SOCKET hand-on PROGRAM ARGUMENT...
//       connects and waits for the accept byte, then runs PROGRAM in a child
//       with the socket as descriptor 3, and waits for it.
//   frame_client SOCKET connect-exec MILLISECONDS PROGRAM ARGUMENT...
//       connects, waits, then replaces itself by PROGRAM, which inherits the
//       socket: the executable it connected from no longer runs and may be
//       changed while the daemon still judges it.
//   frame_client SOCKET padded-ping LENGTH
//       sends a ping padded to a frame of LENGTH bytes, then a plain one;
//       prints "accepted" or "refused", then one reply a line.
//   frame_client SOCKET partial-frames COUNT LENGTH SENT
//       opens COUNT connections, announces a frame of LENGTH bytes on each
//       and sends SENT of them; prints "sent N" (the connections that got
//       that far) and stays until killed.
//   frame_client SOCKET flood FILE
//       one connection that sends the request in FILE again and again,
//       each once the reply to the one before has come; a new connection
//       whenever the daemon refuses or closes it. On SIGTERM prints
//       "replies N closed C refused R" (C: closed after the accept byte),
//       then each different reply, one a line, and exits.
//   frame_client --fd N session REQUEST...
//       as session, over the connected socket N (accept byte already read).
//
// When VELMORANDI_EXCHANGES names a directory, every reply read in modes
// session, padded-ping and exec-race (and those of load's first round) is
// recorded there with its request, as sim/desktop/exchanges.sh records the
// tool's exchanges, marked "frame": the schema check then takes the reply as
// the daemon's frame payload, with no exit status of a tool around it.
//
// Built twice: as an ordinary program, which the daemon judges by this
// program's own executable, and as a library preloaded into the control tool
// (run with FRAME_CLIENT_IN_TOOL=1 and the arguments above), which the daemon
// judges as the tool, since it judges executables and not the code they run.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) return -1;
    std::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Waits up to `milliseconds` for the socket to become readable.
bool readable(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

// Records one request and the reply the daemon framed for it. The record is
// written under a name with a leading dot and renamed whole, so a check that
// runs meanwhile never reads half of one.
void recordFrame(const std::string& request, const std::string& reply) {
    const char* directory = std::getenv("VELMORANDI_EXCHANGES");
    if (directory == nullptr || *directory == '\0') return;
    std::string partial = std::string(directory) + "/.partial.XXXXXX";
    if (::mkdtemp(partial.data()) == nullptr) return;
    if (!writeFile(partial + "/request", request) || !writeFile(partial + "/reply", reply) ||
        !writeFile(partial + "/frame", "")) {
        std::fprintf(stderr, "frame_client: cannot record in %s\n", partial.c_str());
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "/%lld.%06ld.", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
    const std::string name = std::string(directory) + stamp + partial.substr(partial.size() - 6);
    if (::rename(partial.c_str(), name.c_str()) != 0)
        std::fprintf(stderr, "frame_client: cannot record %s\n", name.c_str());
}

enum class Read { complete, closed, timedOut };

Read receiveExactly(int fd, char* buffer, std::size_t length, int milliseconds = 30'000) {
    while (length > 0) {
        if (!readable(fd, milliseconds)) return Read::timedOut;
        const ssize_t count = ::recv(fd, buffer, length, 0);
        if (count <= 0) return Read::closed;
        buffer += count;
        length -= static_cast<std::size_t>(count);
    }
    return Read::complete;
}

std::string frameHeader(std::size_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

std::string frame(const std::string& payload) {
    return frameHeader(payload.size()) + payload;
}

Read receiveFrame(int fd, std::string& payload) {
    unsigned char header[4];
    if (const Read status = receiveExactly(fd, reinterpret_cast<char*>(header), 4); status != Read::complete)
        return status;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    payload.assign(length, '\0');
    return receiveExactly(fd, payload.data(), length);
}

// Whether the accept byte arrives; false when the daemon closes the
// connection (or says nothing for 5 s).
bool accepted(int fd) {
    char byte = 0;
    return receiveExactly(fd, &byte, 1, 5'000) == Read::complete && byte == 0x06;
}

int session(int fd, bool acceptByteRead, const std::vector<std::string>& requests) {
    if (!acceptByteRead && !accepted(fd)) {
        std::puts("refused");
        return 0;
    }
    std::puts("accepted");
    std::string batch;
    for (const auto& request : requests) batch += frame(request);
    sendAll(fd, batch);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::string reply;
        if (receiveFrame(fd, reply) != Read::complete) {
            std::puts("closed");
            return 0;
        }
        recordFrame(requests[i], reply);
        std::printf("%s\n", reply.c_str());
    }
    return 0;
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

int raw(const char* path, const std::string& hex, bool hold) {
    const int fd = connectTo(path);
    if (fd < 0) return 1;
    sendAll(fd, fromHex(hex));
    if (!accepted(fd)) {
        std::puts("refused");
        return 0;
    }
    std::puts("accepted");
    char byte;
    const bool closed = readable(fd, 5'000) && ::recv(fd, &byte, 1, 0) <= 0;
    std::puts(closed ? "closed" : "open");
    std::fflush(stdout);
    if (hold && !closed)
        for (;;) ::pause();
    return 0;
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int hold(const char* path, int count, unsigned seconds) {
    raiseDescriptorLimit();
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(path);
        if (fd >= 0) sockets.push_back(fd);
    }
    ::sleep(seconds);
    int acceptedCount = 0, refused = 0, pending = 0;
    for (const int fd : sockets) {
        if (!readable(fd, 0)) {
            ++pending;
            continue;
        }
        char byte = 0;
        if (::recv(fd, &byte, 1, 0) == 1 && byte == 0x06 && !(readable(fd, 0) && ::recv(fd, &byte, 1, 0) <= 0))
            ++acceptedCount;
        else
            ++refused;
    }
    std::printf("accepted %d refused %d pending %d\n", acceptedCount, refused,
                pending + (count - static_cast<int>(sockets.size())));
    std::fflush(stdout);
    for (;;) ::pause();
}

volatile sig_atomic_t stopRequested = 0;

int renew(const char* path, int count) {
    raiseDescriptorLimit();
    ::signal(SIGTERM, [](int) { stopRequested = 1; });
    struct Slot {
        int fd = -1;
        bool accepted = false;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(std::max(count, 0)));
    long closed = 0, refused = 0;
    int holding = 0;
    bool reported = false;
    std::vector<pollfd> entries(slots.size());
    while (!stopRequested) {
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].fd < 0) slots[i] = {connectTo(path), false};
            entries[i] = {slots[i].fd, POLLIN, 0};
        }
        if (::poll(entries.data(), entries.size(), 100) < 0 && errno != EINTR) return 1;
        holding = 0;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Slot& slot = slots[i];
            if (slot.fd >= 0 && entries[i].revents != 0) {
                char byte = 0;
                const bool acceptByte = ::recv(slot.fd, &byte, 1, 0) == 1 && byte == 0x06 && !slot.accepted;
                if (acceptByte) {
                    slot.accepted = true;
                } else {
                    ++(slot.accepted ? closed : refused);
                    ::close(slot.fd);
                    slot = {};
                }
            }
            if (slot.accepted) ++holding;
        }
        if (!reported && holding == count) {
            std::printf("holding %d\n", count);
            std::fflush(stdout);
            reported = true;
        }
    }
    std::printf("holding %d closed %ld refused %ld\n", holding, closed, refused);
    return 0;
}

int flood(const char* path, const char* file) {
    ::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::ifstream input(file, std::ios::binary);
    const std::string request((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    if (!input.eof() && !input) return 1;
    const std::string framed = frame(request);
    long replies = 0, closed = 0, refused = 0;
    std::vector<std::string> seen;
    while (!stopRequested) {
        const int fd = connectTo(path);
        if (fd < 0 || !accepted(fd)) {
            ++refused;
            if (fd >= 0) ::close(fd);
            ::usleep(20'000);
            continue;
        }
        std::string reply;
        while (!stopRequested && sendAll(fd, framed) && receiveFrame(fd, reply) == Read::complete) {
            ++replies;
            if (seen.size() < 4 && std::find(seen.begin(), seen.end(), reply) == seen.end()) seen.push_back(reply);
        }
        if (!stopRequested) ++closed;
        ::close(fd);
    }
    std::printf("replies %ld closed %ld refused %ld\n", replies, closed, refused);
    for (const auto& reply : seen) std::printf("%s\n", reply.c_str());
    return 0;
}

// What a reply to each of the load test's actions looks like.
bool replyFits(const std::string& action, const nlohmann::json& reply) {
    if (!reply.is_object() || reply.value("ok", false) != true) return false;
    if (action == "ping") return reply.contains("diagnostics");
    if (action == "logs") return reply.size() == 2 && reply.contains("logs");
    if (action == "heartbeat") return reply.size() == 2 && reply.contains("running");
    if (action == "startup-error") return reply.size() == 3 && reply.contains("error");
    return false;
}

int load(const char* path, double seconds, const std::vector<std::string>& requests) {
    const int fd = connectTo(path);
    if (fd < 0 || !accepted(fd)) {
        std::puts("refused");
        return 1;
    }
    std::vector<std::string> actions;
    std::string batch;
    // Thousands of replies come back; those of the first round are recorded
    // for the schema check, the rest only matched to their action here.
    bool firstRound = true;
    for (const auto& request : requests) {
        actions.push_back(nlohmann::json::parse(request).at("action").get<std::string>());
        batch += frame(request);
    }
    long done = 0, mismatches = 0, errors = 0;
    std::size_t maxLines = 0;
    double maxLatency = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end && errors == 0) {
        const auto sent = Clock::now();
        if (!sendAll(fd, batch)) {
            ++errors;
            break;
        }
        for (std::size_t i = 0; i < actions.size(); ++i) {
            const auto& action = actions[i];
            std::string text;
            if (receiveFrame(fd, text) != Read::complete) {
                ++errors;
                break;
            }
            if (firstRound) recordFrame(requests[i], text);
            maxLatency = std::max(maxLatency, std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            const auto reply = nlohmann::json::parse(text, nullptr, false);
            if (!replyFits(action, reply)) {
                if (++mismatches <= 3) std::fprintf(stderr, "after %s: %s\n", action.c_str(), text.c_str());
                continue;
            }
            if (action == "logs") {
                const auto& logs = reply["logs"].get_ref<const std::string&>();
                const std::size_t lines = logs.empty() ? 0 : std::count(logs.begin(), logs.end(), '\n') + 1;
                maxLines = std::max(maxLines, lines);
            }
            ++done;
        }
        firstRound = false;
    }
    std::printf("requests %ld mismatches %ld errors %ld max-log-lines %zu max-latency-ms %.1f\n", done, mismatches,
                errors, maxLines, maxLatency);
    return 0;
}

int execRace(const char* path, char** program) {
    const int fd = connectTo(path);
    if (fd < 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        if (!accepted(fd)) {
            std::puts("refused");
            std::fflush(stdout);
            std::_Exit(0);
        }
        const std::string ping = R"({"action":"ping"})";
        std::string reply;
        sendAll(fd, frame(ping));
        if (receiveFrame(fd, reply) == Read::complete) {
            recordFrame(ping, reply);
            std::printf("served %s\n", reply.c_str());
        } else
            std::puts("closed");
        std::fflush(stdout);
        std::_Exit(0);
    }
    ::execv(program[0], program);
    return 1;
}

int handOn(const char* path, char** program) {
    const int fd = connectTo(path);
    if (fd < 0 || !accepted(fd)) {
        std::puts("refused");
        return 0;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::dup2(fd, 3);
        ::execv(program[0], program);
        std::_Exit(127);
    }
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

int connectExec(const char* path, int milliseconds, char** program) {
    if (connectTo(path) < 0) return 1;
    ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
    ::execv(program[0], program);
    return 1;
}

std::string paddedPing(std::size_t length) {
    const std::string head = R"({"action":"ping","pad":")", tail = "\"}";
    return head + std::string(length > head.size() + tail.size() ? length - head.size() - tail.size() : 0, 'x') +
           tail;
}

int paddedPings(const char* path, std::size_t length) {
    const int fd = connectTo(path);
    if (fd < 0) return 1;
    return session(fd, false, {paddedPing(length), R"({"action":"ping"})"});
}

int partialFrames(const char* path, int count, std::size_t length, std::size_t sent) {
    raiseDescriptorLimit();
    const std::string header = frameHeader(length);
    const std::string body(sent, 'x');
    int done = 0;
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        const int fd = connectTo(path);
        if (fd < 0 || !accepted(fd)) continue;
        sockets.push_back(fd);
        if (sendAll(fd, header + body)) ++done;
    }
    std::printf("sent %d\n", done);
    std::fflush(stdout);
    for (;;) ::pause();
}

int run(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc >= 4 && std::strcmp(argv[1], "--fd") == 0 && std::strcmp(argv[3], "session") == 0)
        return session(std::atoi(argv[2]), true, std::vector<std::string>(argv + 4, argv + argc));
    if (argc < 3) return 64;
    const char* path = argv[1];
    const std::string command = argv[2];
    if (command == "session") {
        const int fd = connectTo(path);
        if (fd < 0) return 1;
        return session(fd, false, std::vector<std::string>(argv + 3, argv + argc));
    }
    if (command == "raw" && argc >= 4) return raw(path, argv[3], argc >= 5 && std::strcmp(argv[4], "--hold") == 0);
    if (command == "hold" && (argc == 4 || argc == 5))
        return hold(path, std::atoi(argv[3]), argc == 5 ? static_cast<unsigned>(std::atoi(argv[4])) : 2);
    if (command == "renew" && argc == 4) return renew(path, std::atoi(argv[3]));
    if (command == "load" && argc >= 5)
        return load(path, std::atof(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    if (command == "flood" && argc == 4) return flood(path, argv[3]);
    if (command == "exec-race" && argc >= 4) return execRace(path, argv + 3);
    if (command == "hand-on" && argc >= 4) return handOn(path, argv + 3);
    if (command == "connect-exec" && argc >= 5) return connectExec(path, std::atoi(argv[3]), argv + 4);
    if (command == "padded-ping" && argc == 4) return paddedPings(path, std::strtoull(argv[3], nullptr, 10));
    if (command == "partial-frames" && argc == 6)
        return partialFrames(path, std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                             std::strtoull(argv[5], nullptr, 10));
    return 64;
}

}  // namespace

#ifdef FRAME_CLIENT_IN_TOOL
// Runs in place of the tool's main when asked to; children it starts get
// neither the library nor the request.
__attribute__((constructor)) static void runInTool(int argc, char** argv, char**) {
    if (std::getenv("FRAME_CLIENT_IN_TOOL") == nullptr) return;
    ::unsetenv("FRAME_CLIENT_IN_TOOL");
    ::unsetenv("LD_PRELOAD");
    const int status = run(argc, argv);
    std::fflush(stdout);
    std::_Exit(status);
}
#else
int main(int argc, char** argv) {
    const int status = run(argc, argv);
    std::fflush(stdout);
    return status;
}
#endif
