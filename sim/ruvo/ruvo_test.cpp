/*
 * Runs the core as a real child process and judges it from outside: by its netstat tables, the
 * kernel's routes and links, its output, its exit status, and plain TCP clients. A test splices
 * JSON fragments into a configuration, hands it to the core, then polls with a time limit until
 * the wanted state shows, because the core works on its own schedule. Tests of the takeover need a
 * usable TUN device and are skipped without one. Traffic tests start a test server first, since
 * the core's answers come from there, and talk to the core on port 7890 or through the TUN routes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/routes/transition_routes.hpp"
#include "platform/error.hpp"
#include "platform/files/file_descriptor.hpp"
#include "platform/testing/testing.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::string_literals;
using namespace std::chrono_literals;

// A bare member without braces, so that tests can join it to others. Whoever splices it in
// supplies the braces and commas.
const std::string enabled = R"("tun":{"enable":true})";

// Gives only the printed text of the command. Its exit status is dropped, so a failed call shows
// up as a table lacking the expected rows.
std::string table(const char* family) {
    return simCommand({"netstat", "-rn", "-f", family}).out;
}

// The device the product's check finds in the current tables, or its
// refusal.
std::string verdict(bool ipv6) {
    // Device name and refusal share one string, so a test can poll for either with a plain
    // comparison. Without ipv6 the check gets no second table at all, which differs from getting
    // an empty one.
    try {
        return TransitionRoutes::tunDevice(
            table("inet"), ipv6 ? std::optional<std::string>(table("inet6")) : std::optional<std::string>());
    } catch (const Error& error) {
        return error.text;
    }
}

// The last two arguments go with the configuration text that each test hands to Background. The
// arguments after the program name reappear word for word in the output test below.
const std::vector<std::string> ruvo{RUVO, "-d", "/tmp", "-f", "-"};

// Adds the need for a usable TUN device to the private network.
class RuvoTest : public PrivateNetwork {
protected:
    void SetUp() override {
        PrivateNetwork::SetUp();
        // A skip or a failed assertion in the base SetUp returns only from that function, so this
        // one has to look for itself before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not usable here";
    }
};

// Covers the whole life of a takeover: complete tables, real routing, then an orderly end that
// leaves neither routes nor device behind.
TEST_F(RuvoTest, TakesOverTheRoutingAndGivesItBackOnSIGTERM) {
    Background core(ruvo, "{" + enabled + "}");
    // The wait ends only when the product's own check accepts both families, so the rows compared
    // below are already in place.
    ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; })) << verdict(true) << core.output();
    const std::string v4 = table("inet");
    EXPECT_THAT(v4, HasSubstr("\n1.128/9            utun0              UScg                utun0\n"));
    EXPECT_THAT(v4, HasSubstr("\n192.0.0/2          utun0              UScg                utun0\n"));
    EXPECT_THAT(table("inet6"), HasSubstr("\nc000::/2           utun0              UScg                utun0\n"));
    // Asks the kernel for its routing decision, which the printed tables alone would not prove.
    EXPECT_THAT(ip({"route", "get", "8.8.8.8"}).out, HasSubstr("dev utun0"));

    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0);
    EXPECT_THAT(core.output(), HasSubstr("ruvo: stopping on signal 15"));
    EXPECT_THAT(table("inet") + table("inet6"), Not(HasSubstr("utun")));
    EXPECT_NE(ip({"link", "show", "utun0"}).status, 0);
}

TEST_F(RuvoTest, TakesTheLowestFreeUnitAndLeavesIPv6AloneWhenAsked) {
    // With utun0 already taken, the lowest free unit is utun1, and that is what the core must
    // choose.
    ASSERT_EQ(ip({"tuntap", "add", "utun0", "mode", "tun"}).status, 0);
    Background core(ruvo, "{" + enabled + R"(,"ipv6":false})");
    // Only the IPv4 table is judged here, because with IPv6 off the full check can never succeed.
    ASSERT_TRUE(eventually([] { return verdict(false) == "utun1"; })) << verdict(false);
    EXPECT_THAT(table("inet6"), Not(HasSubstr("c000::/2")));
    // The same takeover, judged with IPv6 included, counts as incomplete: its missing IPv6 routes
    // are not overlooked.
    EXPECT_EQ(verdict(true), "TUN 接管路由尚未完整建立，已保留切换保护");
}

TEST_F(RuvoTest, TestMembersBreakTheTakeoverAsAsked) {
    const struct {
        const char* test;
        const char* verdict;
    } cases[] = {
        {R"({"omit-routes":["64.0.0.0/3"]})", "TUN 接管路由尚未完整建立，已保留切换保护"},
        {R"({"omit-routes":["c000::/2"]})", "TUN 接管路由尚未完整建立，已保留切换保护"},
        {R"({"second-device-routes":["2000::/4"]})", "TUN 接管接口不一致，已保留切换保护"},
        {R"({"duplicate-routes":["2.0.0.0/8"]})", "TUN 接管接口不一致，已保留切换保护"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        Background core(ruvo, "{" + enabled + R"(,"ruvo-test":)" + c.test + "}");
        // Waits for the first sign of the takeover; the verdict is polled separately after it,
        // since further routes may still be on their way.
        ASSERT_TRUE(eventually([] { return table("inet").find("utun0") != std::string::npos; }));
        EXPECT_TRUE(eventually([&] { return verdict(true) == c.verdict; })) << verdict(true);
        core.signal(SIGTERM);
        EXPECT_EQ(core.wait(), 0);
        // The cases share one network, so a second device must be gone before the next core
        // starts.
        EXPECT_TRUE(eventually([] { return ip({"link", "show", "utun1"}).status != 0; }));
    }
}

// How a process that is not our child ended, once it has: the test is its
// subreaper. The exit status, 128 + the signal, or -1 if it runs on.
int endOf(pid_t pid) {
    // Polls with WNOHANG, so a process that runs on costs the time limit and does not hang the
    // test. The result is encoded as the cases expect it: a SIGSEGV, signal 11, gives 139, and a
    // plain exit(3) gives 3.
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Reads the process id after the marker; stoi stops at the first character that is no digit, so
// the rest of the output does no harm. Gives -1 without the marker, which the caller rules out
// before waiting on it.
pid_t daemonIn(const std::string& output) {
    const std::string marker = "ruvo: daemon ";
    const auto at = output.find(marker);
    return at == std::string::npos ? -1 : std::stoi(output.substr(at + marker.size()));
}

// A core that ends by itself leaves no takeover behind, even one that
// crashes and runs no destructor. One that daemonizes ends later than the
// process that was started, which leaves at once.
TEST_F(RuvoTest, TestMembersEndTheCoreAsAsked) {
    // Once the started process has left, its daemon is handed to the nearest subreaper. Without
    // this the daemon would not become our child, and waitpid in endOf could not collect its
    // status.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The daemon cases run 800 ms instead of 200, because the test must still see the parent leave
    // and the takeover stand before the daemon ends.
    const struct {
        const char* test;
        int status;
    } cases[] = {
        {R"({"segfault-after-ms":200})", 128 + SIGSEGV},
        {R"({"exit":3,"exit-after-ms":200})", 3},
        {R"({"daemonize":true,"segfault-after-ms":800})", 128 + SIGSEGV},
        {R"({"daemonize":true,"exit":3,"exit-after-ms":800})", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.test);
        Background core(ruvo, "{" + enabled + R"(,"ruvo-test":)" + c.test + "}");
        ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; })) << verdict(true) << core.output();
        int status = 0;
        if (std::string(c.test).find("daemonize") != std::string::npos) {
            // The parent's status is 0 whatever the case expects; the case's own status belongs to
            // the daemon.
            EXPECT_EQ(core.wait(), 0) << "the parent leaves at once";
            EXPECT_EQ(verdict(true), "utun0") << "its daemon runs on with the takeover";
            const pid_t daemon = daemonIn(core.output());
            ASSERT_GT(daemon, 0) << core.output();
            status = endOf(daemon);
        } else {
            status = core.wait();
        }
        EXPECT_EQ(status, c.status) << core.output();
        // That line belongs to an end by signal such as SIGTERM. Here the core must have ended by
        // itself.
        EXPECT_THAT(core.output(), Not(HasSubstr("ruvo: stopping")));
        // Polled, because the routes may vanish a moment after the process. Joining both tables
        // lets one search cover both families.
        EXPECT_TRUE(eventually([] { return (table("inet") + table("inet6")).find("utun") == std::string::npos; }));
        EXPECT_NE(ip({"link", "show", "utun0"}).status, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(RuvoTest, DelayedRoutesFollowTheDevice) {
    Background core(ruvo, "{" + enabled + R"(,"ruvo-test":{"route-delay-ms":600}})");
    // Waits for the device alone. With the routes held back for 600 ms, this opens a window in
    // which the device exists but the takeover must still be refused.
    ASSERT_TRUE(eventually([] { return ip({"link", "show", "utun0"}).status == 0; }));
    EXPECT_EQ(verdict(true), "TUN 接管路由尚未完整建立，已保留切换保护");
    EXPECT_TRUE(eventually([] { return verdict(true) == "utun0"; }));
}

TEST_F(RuvoTest, IgnoringSIGTERMItGoesOnlyWhenKilled) {
    Background core(ruvo, "{" + enabled + R"(,"ruvo-test":{"ignore-sigterm":true}})");
    ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; }));
    core.signal(SIGTERM);
    // Here the poll is meant to run out: the core has to be alive for the full 300 ms after
    // SIGTERM.
    EXPECT_FALSE(eventually([&] { return !core.running(); }, std::chrono::milliseconds(300)));
    core.signal(SIGKILL);
    // Killed by signal 9, so 137.
    EXPECT_EQ(core.wait(), 128 + SIGKILL);
    // The kernel takes the device, and its routes, with the last descriptor.
    EXPECT_TRUE(eventually([] { return table("inet").find("utun") == std::string::npos; }));
}

// Needs neither network nor TUN, hence no fixture. Five ticks 10 ms apart take about 50 ms, well
// inside the 200 ms before the exit.
TEST(RuvoOutput, PrintsWhatItIsToldAndExitsEarlyWhenAsked) {
    Background core(ruvo, R"({"ruvo-test":{"stdout":["to out"],"stderr":["to err"],)"
                          R"("repeat":{"stream":"stderr","text":"tick","count":5,"interval-ms":10},)"
                          R"("exit":3,"exit-after-ms":200}})");
    // Waiting for the end first means the output is complete when it is read and counted.
    EXPECT_EQ(core.wait(), 3);
    const std::string output = core.output();
    EXPECT_THAT(output, HasSubstr("ruvo: arguments: -d /tmp -f -\n"));
    EXPECT_THAT(output, HasSubstr("ruvo: config: ruvo-test\n"));
    EXPECT_THAT(output, HasSubstr("to out\n"));
    EXPECT_THAT(output, HasSubstr("to err\n"));
    std::size_t ticks = 0;
    for (auto at = output.find("tick\n"); at != std::string::npos; at = output.find("tick\n", at + 1)) ++ticks;
    EXPECT_EQ(ticks, 5u);
}

// The text is valid JSON but an array, so it is the type check that must refuse it, with status 1.
TEST(RuvoOutput, RefusesAConfigurationThatIsNoObject) {
    Background core(ruvo, "[1]");
    EXPECT_EQ(core.wait(), 1);
    EXPECT_THAT(core.output(), HasSubstr("ruvo: configuration is not a JSON object"));
}

TEST(RuvoOutput, EndsOnSIGTERMWithoutTun) {
    Background core(ruvo, R"({"tun":{"enable":false}})");
    // Makes sure the signal meets a core that has finished starting.
    ASSERT_TRUE(eventually([&] { return core.output().find("ruvo: started") != std::string::npos; }));
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0);
}

// --- traffic -----------------------------------------------------------------

FileDescriptor connectTo(const char* address, std::uint16_t port) {
    // Close-on-exec keeps the socket out of processes started later, which could otherwise hold
    // the connection open. An empty descriptor stands for any failure to connect, not only a
    // refusal.
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &target.sin_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) fd.reset();
    return fd;
}

// What comes back on `fd` until the peer closes or `limit` has passed.
std::string readAll(int fd, std::chrono::milliseconds limit = 3000ms) {
    std::string received;
    // One deadline for the whole reading, not one for each chunk, so a peer that trickles bytes
    // cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        // The mark tells a peer that kept the connection open from one that closed it: "abc" and a
        // close give "abc", while "abc" and silence give "abc<open>".
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return received + "<open>";
        char chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        // A reset ends the reading like an orderly close, without the mark.
        if (count <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(count));
    }
}

// Sends `bytes` and reads the whole answer.
std::string exchange(const char* address, std::uint16_t port, const std::string& bytes) {
    const FileDescriptor fd = connectTo(address, port);
    if (!fd) return "<refused>";
    // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would kill the whole
    // test program. The sending side is not shut down afterwards, so an answer without "<open>"
    // shows that the other end closed by itself.
    if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return "<unsent>";
    return readAll(fd.get());
}

// A test server in a directory of its own, and the core's configuration
// that reaches it.
class TrafficTest : public PrivateNetwork {
protected:
    void SetUp() override {
        PrivateNetwork::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        server_ = std::make_unique<Background>(std::vector<std::string>{SIM_TEST_SERVER, socket()}, "");
        // The socket file appears once the server has bound it; a core started earlier could find
        // nothing to connect to.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(socket()); })) << server_->output();
    }
    std::string socket() const { return (directory_ / "test-server.sock").string(); }
    // The two fragments go in at different places: `extra` stands before another member and must
    // end with a comma, while `test` follows one inside "ruvo-test" and must begin with a comma.
    std::string config(const std::string& extra = "", const std::string& test = "") const {
        // The group lists frankfurt first and the plain proxies list tokyo first, so an answer
        // naming frankfurt shows that the group decided.
        return R"({"mixed-port":7890,"bind-address":"127.0.0.1",)"
               R"("proxies":[{"name":"tokyo"},{"name":"frankfurt"}],)"
               R"("proxy-groups":[{"name":"PROXY","type":"select","proxies":["frankfurt","tokyo"]}],)" +
               extra + R"("ruvo-test":{"test-server":")" + socket() + "\"" + test + "}}";
    }
    // Serves as the readiness probe: false while the port still refuses, true only once a request
    // has gone through the proxy to the test server and back.
    static bool answers() {
        return exchange("127.0.0.1", 7890, "GET http://test.example/ HTTP/1.1\r\n\r\n").find("200 OK") !=
               std::string::npos;
    }

    // Declared before the server so that it is destroyed after it: the socket's directory outlives
    // the process using it.
    velmorandi::testing::TemporaryDirectory directory_;
    std::unique_ptr<Background> server_;
};

const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n";
// The SOCKS5 answer to a greeting: version 5, method 0. The s suffix keeps the zero byte, at which
// a plain C string would end.
const std::string greeted = "\x05\x00"s;

TEST_F(TrafficTest, ProxyCarriesEachWayToTheTestServerAndRefusesTheRest) {
    Background core(ruvo, config());
    ASSERT_TRUE(eventually(answers)) << core.output();
    // Greeting and request in one piece: version 5 with one method, 0; then CONNECT to a name
    // (type 3) of 0x0c = 12 bytes, port 0x0050 = 80. The core has to find the border between them
    // by length.
    const std::string socksTest = "\x05\x01\x00\x05\x01\x00\x03\x0ctest.example\x00\x50"s;
    const struct {
        const char* what;
        // A std::string, since the SOCKS5 cases hold zero bytes.
        std::string bytes;
        // In the SOCKS5 cases the byte after the second 5 is the reply code: 0 succeeded, 4 host
        // unreachable, 5 connection refused, 7 command and 8 address type not supported. The port
        // there is two bytes, so 0x01bb is 443.
        std::string starts;
        // Left empty where the beginning says enough; an empty text is found in every answer.
        std::string contains;
    } cases[] = {
        {"CONNECT", "CONNECT test.example:80 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 Connection established\r\n\r\n" + page,
         "server frankfurt, by HTTP CONNECT, asking for test.example:80."},
        {"absolute form", "GET http://203.0.113.10/ HTTP/1.1\r\nHost: 203.0.113.10\r\n\r\n", page,
         "by HTTP proxy, asking for 203.0.113.10:80."},
        {"SOCKS5 by name", socksTest + "GET / HTTP/1.0\r\n\r\n", greeted + "\x05\x00\x00\x01\0\0\0\0\0\0"s + page,
         "by SOCKS5, asking for test.example:80."},
        {"SOCKS5 by address, in pieces of its own", "\x05\x01\x00\x05\x01\x00\x01\xcb\x00\x71\x0a\x00\x50hi\n"s,
         greeted + "\x05\x00\x00\x01\0\0\0\0\0\0"s + "Hello from", "by SOCKS5, asking for 203.0.113.10:80."},
        {"SOCKS5 beyond the test network", "\x05\x01\x00\x05\x01\x00\x01\x01\x02\x03\x04\x00\x50"s,
         greeted + "\x05\x04\x00\x01\0\0\0\0\0\0"s, ""},
        {"SOCKS5 to a closed port", "\x05\x01\x00\x05\x01\x00\x01\xcb\x00\x71\x0a\x01\xbb"s,
         greeted + "\x05\x05\x00\x01\0\0\0\0\0\0"s, ""},
        {"SOCKS5 without the no-authentication method", "\x05\x01\x02"s, "\x05\xff"s, ""},
        {"SOCKS5 BIND", "\x05\x01\x00\x05\x02\x00\x01\xcb\x00\x71\x0a\x00\x50"s,
         greeted + "\x05\x07\x00\x01\0\0\0\0\0\0"s, ""},
        {"SOCKS5 address type 9", "\x05\x01\x00\x05\x01\x00\x09"s, greeted + "\x05\x08\x00\x01\0\0\0\0\0\0"s, ""},
        {"HTTP beyond the test network", "GET http://93.184.216.34/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
         "93.184.216.34:80 is out of reach. The simulated Mac reaches only its test server"},
        {"CONNECT to a closed port", "CONNECT test.example:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway", ""},
        {"an origin-form request", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "CONNECT host:port"},
        {"no HTTP at all", "hello\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"a head over 8 KiB", "GET http://test.example/ HTTP/1.1\r\nX: " + std::string(9000, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = exchange("127.0.0.1", 7890, c.bytes);
        EXPECT_THAT(answer, StartsWith(c.starts));
        EXPECT_THAT(answer, HasSubstr(c.contains));
        EXPECT_THAT(answer, Not(HasSubstr("<open>"))) << "the core closes once it has answered";
    }
    // Read after all the cases, so the carried and the refused connections are both in the log.
    const std::string output = core.output();
    EXPECT_THAT(output, ::testing::ContainsRegex(
                            R"(time="20[0-9-]{8}T[0-9:]{8}\.[0-9]{3}Z" level=info msg="socks5 127\.0\.0\.1:[0-9]+ )"
                            R"(to test\.example:80 through frankfurt")"));
    EXPECT_THAT(output, HasSubstr(R"(level=warning msg="http proxy 127.0.0.1:)"));
    EXPECT_THAT(output, HasSubstr(R"( to 93.184.216.34:80 refused: the simulated Mac reaches only its test server")"));
    // A refused destination is logged as a warning and must not contain this word anywhere in its
    // text.
    EXPECT_THAT(output, Not(HasSubstr("error"))) << "no line the service would take for a failure";
}

// 70 clients that never finish their request, and one that sends a byte at
// a time: a proper request still gets through at once, and each of them is
// let go within the limit.
TEST_F(TrafficTest, SilentSlowAndFloodingClientsHoldUpNobody) {
    // A limit of 1500 ms lets the test watch the unfinished clients being closed without a long
    // wait.
    Background core(ruvo, config("", R"(,"proxy-handshake-ms":1500)"));
    ASSERT_TRUE(eventually(answers)) << core.output();
    std::vector<FileDescriptor> silent;
    // 70 is more than the 64 connections TrafficSettings allows at once by default, so the proper
    // request arrives with that number already passed.
    for (int i = 0; i < 70; ++i) silent.push_back(connectTo("127.0.0.1", 7890));
    const FileDescriptor slow = connectTo("127.0.0.1", 7890);
    ASSERT_EQ(::send(slow.get(), "C", 1, MSG_NOSIGNAL), 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(answers()) << core.output();
    // Well below the 1500 ms limit, so the request cannot have succeeded merely by outwaiting the
    // silent clients.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

    // Over 900 ms the bytes add up to "CONN", never a complete head. The result of these sends is
    // not checked, as the core may close this client at any time.
    for (const char* piece : {"O", "N", "N"}) {
        std::this_thread::sleep_for(300ms);
        ::send(slow.get(), piece, 1, MSG_NOSIGNAL);
    }
    // An empty string means closed without a byte; still open would read "<open>".
    EXPECT_EQ(readAll(slow.get(), 3000ms), "") << "closed after its time, unanswered";
    std::size_t closed = 0;
    // The silent clients connected before the slow one, whose time is already up, so 100 ms is
    // enough for each. The comparison adds 1 for every client closed unanswered.
    for (const auto& fd : silent) closed += readAll(fd.get(), 100ms) == "";
    EXPECT_EQ(closed, silent.size());
    EXPECT_TRUE(core.running());
}

TEST_F(TrafficTest, ATakenPortIsWaitedForAWhileAndNeverStopsTheCore) {
    // The port as another program holds it; the connections of a core
    // before leave it in TIME_WAIT, which SO_REUSEADDR lets us bind over.
    const auto hold = [](const sockaddr_in& address) {
        FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd.get(), 1) != 0)
            fd.reset();
        return fd;
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(7890);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FileDescriptor holder = hold(address);
    ASSERT_TRUE(holder);

    {
        // Given back soon enough: the core takes it.
        Background core(ruvo, config());
        // The port is given back only after the core has reported it taken, so the success below
        // must come from a later attempt, not the first.
        ASSERT_TRUE(eventually([&] { return core.output().find("is in use") != std::string::npos; }));
        holder.reset();
        EXPECT_TRUE(eventually(answers, 3000ms)) << core.output();
        core.signal(SIGTERM);
        EXPECT_EQ(core.wait(), 0);
    }

    holder = hold(address);
    ASSERT_TRUE(holder);
    Background core(ruvo, config());
    // Longer than the 2 s of retries, so the core has given up on the port by now and must still
    // be running.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(core.running());
    EXPECT_THAT(core.output(), HasSubstr("ruvo: the mixed port 127.0.0.1:7890 is in use; trying again for 2 s, then "
                                         "going on without the proxy\n"));
    // Without its proxy the core still has to react to signals and end in order.
    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0);
    EXPECT_THAT(core.output(), HasSubstr("ruvo: stopping on signal 15\n"));
}

TEST_F(TrafficTest, TunCarriesTcpToTheTestServerAndRefusesTheRest) {
    // This fixture does not ask for the device itself, since the proxy tests run without it.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is not usable here";
    Background core(ruvo, config(enabled + ","));
    ASSERT_TRUE(eventually([] { return verdict(true) == "utun0"; })) << core.output();
    // Addressed to the test server directly, not to port 7890: only the takeover's routes can
    // bring it to the core.
    const std::string answer = exchange("203.0.113.10", 80, "GET / HTTP/1.1\r\nHost: 203.0.113.10\r\n\r\n");
    EXPECT_THAT(answer, StartsWith(page));
    EXPECT_THAT(answer, HasSubstr("server frankfurt, by TUN utun0, asking for 203.0.113.10:80.\n"));
    // A few kilobytes each way, more than one segment and one window of it.
    const std::string longHead = "GET / HTTP/1.1\r\nX: " + std::string(6000, 'x') + "\r\n\r\n";
    EXPECT_THAT(exchange("203.0.113.10", 80, longHead), StartsWith(page));

    // Both refusals together must fit in 500 ms. Any failed connect reads as "<refused>", so the
    // time is what tells an active refusal from packets silently dropped.
    const auto start = std::chrono::steady_clock::now();
    // Inside the test network but on a port other than 80; the next destination lies outside the
    // network. The log gives each its own reason.
    EXPECT_EQ(exchange("203.0.113.10", 81, ""), "<refused>");
    EXPECT_EQ(exchange("93.184.216.34", 80, ""), "<refused>");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "refused at once";
    EXPECT_THAT(core.output(), HasSubstr(R"(level=info msg="tun utun0: tcp 192.168.1.10:)"));
    // Polled, because the client can learn of the refusal before the log line has been read.
    EXPECT_TRUE(eventually([&] {
        return core.output().find(
                   R"( to 93.184.216.34:80 refused: the simulated Mac reaches only its test network")") !=
               std::string::npos;
    })) << core.output();
    EXPECT_THAT(core.output(), HasSubstr(R"( to 203.0.113.10:81 refused: the test server has only port 80")"));

    core.signal(SIGTERM);
    EXPECT_EQ(core.wait(), 0);
    EXPECT_THAT(table("inet"), Not(HasSubstr("utun")));
}

}  // namespace
}  // namespace velmorandi::sim::testing
