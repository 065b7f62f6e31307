// The stand-in proxy core: started as `ruvo -d DIR -f -`, it reads its
// configuration as JSON from standard input, reports what it was given on
// standard output and standard error, and runs until it receives SIGTERM.
//
// With "tun"."enable" true it takes over the routing as a TUN core does: it
// creates the device utunN (the lowest N free), routes the split halves of
// the IPv4 space into it, and of the IPv6 space too unless the top-level
// "ipv6" is false; on SIGTERM it removes them again.
//
// Traffic. The core listens on the configuration's "mixed-port" at its
// "bind-address" (127.0.0.1 when it has none or one that is no IPv4
// address), in either mode. A client whose first byte is 5 speaks SOCKS5
// (no authentication, CONNECT, IPv4, domain or IPv6 addresses); any other
// speaks HTTP, CONNECT host:port or an absolute-form request. In TUN mode
// it also answers what reaches utunN: ICMP echo to any address of
// 203.0.113.0/24 and TCP to 203.0.113.10:80; other TCP gets a reset, UDP and
// echo beyond the test network an ICMP unreachable; IPv6 is refused the
// same way, with a reset or an ICMPv6 unreachable (tun_stack.hpp). The
// only destination served is the test server, 203.0.113.10:80 or
// test.example:80; both ways carry the client to sim-test-server, whose
// page names the core's selected server (the first of the first
// "proxy-groups" entry, else the first of "proxies") and the way in. Every
// other destination is refused at once (SOCKS5 host unreachable, HTTP 502).
// Each connection or flow gets one line on standard output with the core's
// own time stamp:
//   time="2026-12-21T21:30:47.123Z" level=info msg="socks5 127.0.0.1:50514 to test.example:80 through tokyo"
// (at most 20 a second). Bounds: 64 proxy connections at once (when they
// are taken, the oldest still sending its request makes room for a new
// one), a request head of 8 KiB read within 5 s, 30 s for a relay with
// nothing moving, 64 TUN flows. When the mixed port cannot be had (a stopping core may hold it
// for a moment: it is tried again for 2 s) the core says so on standard
// error and runs on without the proxy.
//
// Tests steer it with the configuration member "ruvo-test", an object:
//   "stdout", "stderr"        arrays of lines to print at the start
//   "repeat"                  {"stream": "stdout" or "stderr", "text": T,
//                             "count": N, "interval-ms": M}: N lines T, one
//                             every M milliseconds (default 0)
//   "exit"                    exit with this status after "exit-after-ms"
//                             milliseconds (default 0) instead of running on;
//                             when daemonizing, the daemon does so, measured
//                             from the start, while its parent has gone at once
//   "segfault-after-ms"       after this many milliseconds the core dies of
//                             SIGSEGV as a crash does: no destructor runs, no
//                             core file is written, and the kernel takes the
//                             device and its routes with the descriptors (the
//                             daemon's, when daemonizing)
//   "ignore-sigterm"          true: SIGTERM is ignored (SIGINT still stops it)
//   "route-delay-ms"          the routes go in this long after the device
//   "omit-routes"             takeover prefixes that are not installed
//   "second-device-routes"    takeover prefixes put on a second utun device
//                             instead of the first
//   "duplicate-routes"        takeover prefixes put on a second utun device
//                             as well, with a higher metric
//   "flood"                   {"stream": "stdout" or "stderr", "text": T,
//                             "line-bytes": N, "count": K, "newline": B}: K
//                             lines of N bytes, T repeated ("invalid-utf8":
//                             0xFF bytes; "combining": "b" and U+0301 marks),
//                             each ended by a line feed unless B is false,
//                             written at the start as fast as they are read
//                             (SIGTERM ends it early); then "ruvo: flood done"
//   "daemonize"               true: once the routes are in, the core forks,
//                             the parent exits leaving the takeover behind,
//                             and the child calls setsid() and runs on as
//                             the core ("ruvo: daemon PID")
//   "stubborn-children"       N children, forked once the routes are in (by
//                             the daemon when daemonizing), that ignore
//                             SIGTERM and sleep until killed ("ruvo: child PID")
//   "test-server"             the test server's socket (default
//                             /var/run/sim/test-server.sock)
//   "proxy-handshake-ms"      the time a proxy client has for its request
//                             (default 5000)
//   "shutdown-lines"          N lines written to standard output after
//                             SIGTERM, one write each; then the file named by
//                             "shutdown-record" gets "all N written" or
//                             "write I failed: REASON"
//   "timing-record"           a file that gets the line "takeover STARTED
//                             ROUTED" once the routes are in, and "stop
//                             SIGNALLED STOPPED" as the core is about to exit
//                             on a signal: the real-time clock in
//                             microseconds as main began, as the last route
//                             went in, as the signal was read and once the
//                             takeover was undone (what a benchmark compares
//                             the daemon's waits with)
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/ruvo/test_network.hpp"
#include "sim/ruvo/traffic.hpp"
#include "sim/ruvo/tun_device.hpp"

namespace {

using velmorandi::sim::InstalledRoutes;
using velmorandi::sim::Prefix;
using velmorandi::sim::Traffic;
using velmorandi::sim::TrafficSettings;
using velmorandi::sim::TunDevice;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* takeoverV4[] = {
    "1.0.0.0/9",  "1.128.0.0/9", "2.0.0.0/8",  "3.0.0.0/8",  "4.0.0.0/7",  "6.0.0.0/7",  "8.0.0.0/6",   "12.0.0.0/6",
    "16.0.0.0/5", "24.0.0.0/5",  "32.0.0.0/4", "48.0.0.0/4", "64.0.0.0/3", "96.0.0.0/3", "128.0.0.0/2", "192.0.0.0/2"};
constexpr const char* takeoverV6[] = {"100::/9",  "180::/9",  "200::/8",  "300::/8",  "400::/7",  "600::/7",
                                      "800::/6",  "c00::/6",  "1000::/5", "1800::/5", "2000::/4", "3000::/4",
                                      "4000::/3", "6000::/3", "8000::/2", "c000::/2"};
constexpr std::uint32_t duplicateMetric = 2000;

void say(std::ostream& stream, const std::string& line) {
    stream << line << std::endl;
}

std::vector<std::string> texts(const Json& object, const char* member) {
    std::vector<std::string> list;
    const auto found = object.find(member);
    if (found == object.end() || !found->is_array()) return list;
    for (const auto& element : *found)
        if (element.is_string()) list.push_back(element.get<std::string>());
    return list;
}

template <typename T>
T number(const Json& object, const char* member, T fallback) {
    const auto found = object.find(member);
    return found != object.end() && found->is_number() ? found->get<T>() : fallback;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The takeover: the device, the routes, and a second device when a test asks
// for routes on one.
class Takeover {
public:
    Takeover(const Json& test, bool ipv6) : test_(test), ipv6_(ipv6), first_(std::make_unique<TunDevice>()) {
        say(std::cout, "ruvo: tun device " + first_->name() + " up");
    }

    void installRoutes() {
        const auto omitted = texts(test_, "omit-routes");
        const auto moved = texts(test_, "second-device-routes");
        const auto duplicated = texts(test_, "duplicate-routes");
        std::vector<std::string> prefixes(std::begin(takeoverV4), std::end(takeoverV4));
        if (ipv6_) prefixes.insert(prefixes.end(), std::begin(takeoverV6), std::end(takeoverV6));
        for (const auto& text : prefixes) {
            if (contains(omitted, text)) continue;
            const auto prefix = velmorandi::sim::parsePrefix(text, text.find(':') != text.npos ? AF_INET6 : AF_INET);
            if (!prefix) continue;
            if (!contains(moved, text)) routes_.add(*prefix, *first_);
            if (contains(moved, text) || contains(duplicated, text))
                routes_.add(*prefix, second(), contains(moved, text) ? std::nullopt : std::optional(duplicateMetric));
        }
        say(std::cout, "ruvo: tun routes installed on " + first_->name());
    }

    ~Takeover() { routes_.remove(); }

    const TunDevice& device() const { return *first_; }

private:
    const TunDevice& second() {
        if (!second_) {
            second_ = std::make_unique<TunDevice>();
            say(std::cout, "ruvo: tun device " + second_->name() + " up");
        }
        return *second_;
    }

    const Json& test_;
    bool ipv6_;
    std::unique_ptr<TunDevice> first_, second_;
    InstalledRoutes routes_;
};

struct Repeat {
    std::ostream* stream = &std::cout;
    std::string text;
    long left = 0;
    std::chrono::milliseconds interval{0};
};

Repeat repeatOf(const Json& test) {
    Repeat repeat;
    const auto found = test.find("repeat");
    if (found == test.end() || !found->is_object()) return repeat;
    if (found->value("stream", "stdout") == "stderr") repeat.stream = &std::cerr;
    repeat.text = found->value("text", "ruvo: line");
    repeat.left = number<long>(*found, "count", 0);
    repeat.interval = std::chrono::milliseconds(number<long>(*found, "interval-ms", 0));
    return repeat;
}

void flood(const Json& test) {
    const auto found = test.find("flood");
    if (found == test.end() || !found->is_object()) return;
    const auto bytes = number<std::size_t>(*found, "line-bytes", 1000);
    const std::string text = found->value("text", "a");
    std::string line;
    if (text == "invalid-utf8") {
        line.assign(bytes, '\xFF');
    } else if (text == "combining") {
        line = "b";
        while (line.size() + 2 <= bytes) line += "\xCC\x81";
    } else {
        while (!text.empty() && line.size() < bytes) line += text;
        line.resize(bytes);
    }
    if (found->value("newline", true)) line += '\n';
    std::ostream& stream = found->value("stream", "stdout") == "stderr" ? std::cerr : std::cout;
    for (long left = number<long>(*found, "count", 1); left > 0 && stream; --left) {
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM)) break;
        stream.write(line.data(), line.size());
    }
    say(stream, "\nruvo: flood done");
}

// Leaves the process tree as a daemonizing program does: the parent exits at
// once, without taking the routes down, and the child goes on in a session of
// its own.
void daemonize() {
    const pid_t pid = fork();
    if (pid > 0) _exit(0);
    if (pid < 0) {
        std::cerr << "ruvo: cannot fork: " << std::strerror(errno) << std::endl;
        return;
    }
    setsid();
    say(std::cout, "ruvo: daemon " + std::to_string(getpid()));
}

void forkStubbornChildren(long count, Traffic& traffic) {
    for (long i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            traffic.release();  // the port is the core's, not theirs
            signal(SIGTERM, SIG_IGN);
            for (;;) pause();
        }
        if (pid > 0) say(std::cout, "ruvo: child " + std::to_string(pid));
    }
}

// One write(2) a line, so that a closed pipe strikes at the write it hits.
void writeShutdownLines(const Json& test) {
    const long count = number<long>(test, "shutdown-lines", 0);
    std::string outcome = "all " + std::to_string(count) + " written";
    for (long i = 0; i < count; ++i) {
        const std::string line = "ruvo: shutdown line " + std::to_string(i) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            outcome = "write " + std::to_string(i) + " failed: " + std::strerror(errno);
            break;
        }
    }
    const std::string record = test.value("shutdown-record", "");
    if (!record.empty()) std::ofstream(record) << outcome << std::endl;
}

// Dies of an invalid memory access, as far as anyone watching can tell: the
// default disposition, not the handler a sanitizer may have put in place.
[[noreturn]] void segfault() {
    std::cout << "ruvo: segfault" << std::endl;
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    _exit(128 + SIGSEGV);  // not reached
}

// Appends "WHAT SINCE NOW" to the test's timing record, if it asks for one.
void recordTiming(const Json& test, std::string_view what, std::chrono::system_clock::time_point since) {
    const std::string record = test.value("timing-record", "");
    if (record.empty()) return;
    const auto microseconds = [](std::chrono::system_clock::time_point when) {
        return std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    };
    std::ofstream(record, std::ios::app) << what << " " << microseconds(since) << " "
                                         << microseconds(std::chrono::system_clock::now()) << std::endl;
}

// Milliseconds until `deadline`, rounded up, for poll(2).
int until(Clock::time_point deadline) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(milliseconds, 60'000));
}

TrafficSettings trafficSettings(const Json& config, const Json& test) {
    TrafficSettings settings;
    settings.server = velmorandi::sim::selectedServer(config);
    settings.testServer = test.value("test-server", std::string(velmorandi::sim::testnet::defaultSocket));
    settings.handshake = std::chrono::milliseconds(number<long>(test, "proxy-handshake-ms", 5000));
    const auto port = config.find("mixed-port");
    if (port != config.end() && port->is_number() && port->get<double>() >= 1 && port->get<double>() <= 65535)
        settings.mixedPort = static_cast<int>(port->get<double>());
    const auto address = config.find("bind-address");
    settings.bindAddress = address != config.end() && address->is_string() ? address->get<std::string>() : "127.0.0.1";
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const auto started = std::chrono::system_clock::now();
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);

    std::string arguments;
    for (int i = 1; i < argc; ++i) arguments += std::string(i > 1 ? " " : "") + argv[i];
    std::cout << "ruvo: arguments: " << arguments << std::endl;

    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const auto config = Json::parse(input, nullptr, /*allow_exceptions=*/false);
    if (!config.is_object()) {
        std::cerr << "ruvo: configuration is not a JSON object" << std::endl;
        return 1;
    }
    for (const auto& member : config.items()) std::cout << "ruvo: config: " << member.key() << std::endl;
    std::cerr << "ruvo: started" << std::endl;

    const Json test =
        config.contains("ruvo-test") && config["ruvo-test"].is_object() ? config["ruvo-test"] : Json::object();
    // The port first, so that a line about it comes before anything a test asks for.
    Traffic traffic(trafficSettings(config, test), std::cout);
    for (const auto& line : texts(test, "stdout")) say(std::cout, line);
    for (const auto& line : texts(test, "stderr")) say(std::cerr, line);
    flood(test);
    if (test.value("ignore-sigterm", false)) {
        signal(SIGTERM, SIG_IGN);
        sigdelset(&termination, SIGTERM);
    }

    const auto start = Clock::now();
    std::optional<Clock::time_point> exitAt, routesAt, segfaultAt;
    if (test.contains("exit") && test["exit"].is_number_integer())
        exitAt = start + std::chrono::milliseconds(number<long>(test, "exit-after-ms", 0));
    if (test.contains("segfault-after-ms") && test["segfault-after-ms"].is_number_integer())
        segfaultAt = start + std::chrono::milliseconds(number<long>(test, "segfault-after-ms", 0));
    Repeat repeat = repeatOf(test);
    Clock::time_point nextLine = start;
    bool settled = false;

    std::unique_ptr<Takeover> takeover;
    const auto tun = config.find("tun");
    if (tun != config.end() && tun->is_object() && tun->value("enable", false) == true) {
        try {
            takeover = std::make_unique<Takeover>(test, config.value("ipv6", true) != false);
        } catch (const std::system_error& error) {
            std::cerr << "ruvo: cannot create the TUN device: " << error.what() << std::endl;
            return 1;
        }
        routesAt = start + std::chrono::milliseconds(number<long>(test, "route-delay-ms", 0));
        traffic.attachTun(takeover->device().descriptor(), takeover->device().name());
    }
    const int signals = signalfd(-1, &termination, SFD_CLOEXEC);
    if (signals < 0) {
        std::cerr << "ruvo: cannot wait for signals: " << std::strerror(errno) << std::endl;
        return 1;
    }

    for (;;) {
        const auto now = Clock::now();
        if (routesAt && *routesAt <= now) {
            takeover->installRoutes();
            routesAt.reset();
            recordTiming(test, "takeover", started);
        }
        if (!settled && !routesAt) {
            settled = true;
            if (test.value("daemonize", false)) daemonize();
            forkStubbornChildren(number<long>(test, "stubborn-children", 0), traffic);
        }
        while (repeat.left > 0 && nextLine <= now) {
            say(*repeat.stream, repeat.text);
            --repeat.left;
            nextLine += repeat.interval;
        }
        if (segfaultAt && *segfaultAt <= now) segfault();
        if (exitAt && *exitAt <= now) {
            const int status = test["exit"].get<int>();
            std::cout << "ruvo: exiting with status " << status << std::endl;
            return status;
        }

        std::optional<Clock::time_point> next;
        for (const auto& deadline : {routesAt, exitAt, segfaultAt,
                                     repeat.left > 0 ? std::optional(nextLine) : std::nullopt, traffic.deadline()})
            if (deadline && (!next || *deadline < *next)) next = deadline;
        std::vector<pollfd> fds{{signals, POLLIN, 0}};
        traffic.prepare(fds);
        if (poll(fds.data(), fds.size(), next ? until(*next) : -1) < 0 && errno != EINTR) {
            std::cerr << "ruvo: poll: " << std::strerror(errno) << std::endl;
            return 1;
        }
        signalfd_siginfo received{};
        if (!(fds[0].revents & POLLIN) || read(signals, &received, sizeof received) != sizeof received) {
            traffic.handle(fds, 1);
            continue;
        }
        const int signal = static_cast<int>(received.ssi_signo);
        const auto signalled = std::chrono::system_clock::now();
        takeover.reset();
        recordTiming(test, "stop", signalled);
        std::cout << "ruvo: stopping on signal " << signal << std::endl;
        writeShutdownLines(test);
        return 0;
    }
}
