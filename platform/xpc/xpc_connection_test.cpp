/*
 * Exercises the client connection end to end against real services, mostly listeners in the same
 * process on a socket in a temporary directory, and looks at which handler answers each request.
 * The process therefore plays both peers, which is why the fixture skips its tests unless the
 * process runs as root and was started by an absolute path to a file owned by root. The one
 * service that must belong to another user is forked into a child. Whatever a test's delegate
 * captures by reference is declared ahead of the object that serves it, so it outlives the calls
 * that use it.
 */
#include "platform/xpc/xpc_connection.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <variant>

#include <gtest/gtest.h>

#include "platform/security/code_signing.hpp"
#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"
#include "platform/testing/xpc_test_support.hpp"

namespace velmorandi {
namespace {

using testing::Recorder;
using testing::selfRequirement;
using testing::serviceName;
using testing::ServingListener;

struct Replied {
    std::string bytes;
    bool onAnotherThread;
};
struct Failed {
    std::string text;
    int code;
};
// Neither handler ran before the wait ended.
struct NoAnswer {};
using Answer = std::variant<Replied, Failed, NoAnswer>;

// Sends one request and waits a little for either handler.
Answer ask(XPCConnection& connection, std::string request,
           std::chrono::milliseconds wait = std::chrono::milliseconds(10'000)) {
    // Shared by both handlers and this call: std::function needs copyable captures, which a
    // promise is not, and a handler that runs after the wait has ended still finds a promise to
    // set. A second call of either handler would make set_value throw, since a promise takes one
    // value.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    const auto caller = std::this_thread::get_id();
    connection.request(
        std::move(request),
        [answer, caller](std::string reply) {
            answer->set_value(Replied{std::move(reply), std::this_thread::get_id() != caller});
        },
        [answer](const Error& error) {
            answer->set_value(Failed{error.text, error.code});
        });
    if (future.wait_for(wait) != std::future_status::ready) return NoAnswer{};
    return future.get();
}

// Why this process cannot serve as a root service that a client will judge,
// or nothing when it can.
std::optional<std::string> whyNotAService() {
    if (!testing::runningAsRoot()) return "the peer of a client must run as root";
    const std::string arguments = testing::readFile("/proc/self/cmdline");
    // Arguments in cmdline are separated by NUL bytes, so only the text before the first one is
    // the program's path; without a NUL the whole text is taken.
    const std::string first = arguments.substr(0, arguments.find('\0'));
    struct stat status {};
    if (!first.starts_with('/') || ::stat(first.c_str(), &status) != 0 || status.st_uid != 0)
        return "the test program must be started by an absolute path to a file owned by root";
    return std::nullopt;
}

class XPCConnectionTest : public ::testing::Test {
public:
    void SetUp() override {
        if (const auto reason = whyNotAService()) GTEST_SKIP() << *reason;
    }

    XPCListener& listen(XPCListenerDelegate delegate) {
        listener = std::make_unique<XPCListener>(serviceName, sockets);
        listener->setConnectionCodeSigningRequirement(selfRequirement);
        listener->setDelegate(std::move(delegate));
        return *listener;
    }

    XPCListenerDelegate echoing() {
        return [this](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
            return [this](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
                // Recorded before the reply goes out, so a test that has its answer also finds the
                // request in the recorder.
                recorder.request(request);
                reply(request == "nothing" ? "" : "reply:" + request);
            };
        };
    }

    std::unique_ptr<XPCConnection> connect(std::string requirement = selfRequirement,
                                           std::uint64_t options = XPCConnection::privileged) {
        auto connection = std::make_unique<XPCConnection>(serviceName, options, sockets);
        connection->setCodeSigningRequirement(std::move(requirement));
        connection->resume();
        return connection;
    }

    // The order of these members counts: `sockets` is computed from `directory`, and on
    // destruction the listener goes first, while the recorder its handlers use and the directory
    // of its socket still exist.
    testing::TemporaryDirectory directory;
    std::filesystem::path sockets = directory / "xpc";
    Recorder recorder;
    std::unique_ptr<XPCListener> listener;
};

TEST_F(XPCConnectionTest, DeliversRepliesOnAThreadOfItsOwn) {
    ServingListener serving(listen(echoing()));
    const auto connection = connect();
    // Covers an empty reply ("nothing"), an empty request (answered "reply:") and bytes that are
    // not valid JSON, which must pass through untouched.
    for (const std::string request : {"ping", "nothing", "", "{not json"}) {
        const Answer answer = ask(*connection, request);
        ASSERT_TRUE(std::holds_alternative<Replied>(answer)) << request;
        EXPECT_EQ(std::get<Replied>(answer).bytes, request == "nothing" ? "" : "reply:" + request);
        EXPECT_TRUE(std::get<Replied>(answer).onAnotherThread);
    }
    EXPECT_EQ(recorder.requests(), (std::vector<std::string>{"ping", "nothing", "", "{not json"}))
        << "one connection carries them all, unchanged";
}

TEST_F(XPCConnectionTest, TwoConnectionsAtOnceEachGetTheirOwnReply) {
    std::mutex mutex;
    std::vector<std::pair<std::string, XPCReplyHandler>> pending;
    // Holds back both replies until the second request is in, then answers the latest first: if
    // "first" arrives ahead of "second", "for second" goes out before "for first". A service that
    // took connections one after the other would never see the second request, and the asks would
    // end as NoAnswer.
    ServingListener serving(listen([&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
            const std::lock_guard lock(mutex);
            pending.emplace_back(std::move(request), std::move(reply));
            if (pending.size() == 2)
                for (auto it = pending.rbegin(); it != pending.rend(); ++it) it->second("for " + it->first);
        };
    }));
    const auto first = connect();
    const auto second = connect();
    auto firstAnswer = std::async(std::launch::async, [&] { return ask(*first, "first"); });
    const Answer secondAnswer = ask(*second, "second");
    const Answer firstResult = firstAnswer.get();
    ASSERT_TRUE(std::holds_alternative<Replied>(firstResult));
    ASSERT_TRUE(std::holds_alternative<Replied>(secondAnswer));
    EXPECT_EQ(std::get<Replied>(firstResult).bytes, "for first");
    EXPECT_EQ(std::get<Replied>(secondAnswer).bytes, "for second");
}

// A stand-in service that runs as another user: it answers like a listener
// but its socket was set listening by user 65534.
class ForeignService {
public:
    explicit ForeignService(const std::filesystem::path& path) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            unixSocketAddress(path, address);
            // Binding comes first, while the child is still root and may create the socket file in
            // a directory owned by root. The user changes before listen because the kernel records
            // at listen the credentials that a connecting client is shown.
            if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0 || ::listen(server, 4) != 0)
                ::_exit(1);
            [[maybe_unused]] auto written = ::write(ready[1], "r", 1);
            for (;;) {
                const int client = ::accept(server, nullptr, nullptr);
                // The accept byte, then a frame: length 4 in big-endian order and "fake". The
                // literal is split because \x04 would otherwise take the hex digits f and a into
                // its escape. Sending `sizeof answer - 1` leaves out the closing NUL, so 9 bytes
                // go out.
                const char answer[] =
                    "\x06\0\0\0\x04"
                    "fake";
                written = ::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
            }
        }
        ::close(ready[1]);
        char byte;
        // The parent's copy of the write end is closed by now, so when the child exits early, or
        // the fork failed, read returns 0 at the end of the pipe instead of blocking, and ready_
        // stays false.
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignService() {
        // pid_ is -1 when the pipe or the fork failed, and kill(-1, SIGKILL) would hit every
        // process this one may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(XPCConnectionTest, ReportsEachFailureWithItsCode) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<XPCListener>(XPCConnectionTest&)> serve;  // nothing: no listener
        std::string requirement;
        std::uint64_t options;
        int code;
        // True only where the failure comes after the accept byte; in the other cases no handler
        // may have seen the request.
        bool requestRead;
    };
    const std::string otherHash(40, 'a');
    const auto echo = [](XPCConnectionTest& test) {
        auto listener = std::make_unique<XPCListener>(serviceName, test.sockets);
        listener->setConnectionCodeSigningRequirement(selfRequirement);
        listener->setDelegate(test.echoing());
        return listener;
    };
    const auto refusing = [](XPCConnectionTest& test) {
        auto listener = std::make_unique<XPCListener>(serviceName, test.sockets);
        listener->setDelegate([](const IncomingConnection&) { return std::optional<XPCRequestHandler>(); });
        return listener;
    };
    // Its handler records the request and lets the reply handler be destroyed unused, which the
    // client should see as a connection closed after it was accepted.
    const auto forgetful = [](XPCConnectionTest& test) {
        auto listener = std::make_unique<XPCListener>(serviceName, test.sockets);
        listener->setDelegate([&test](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
            return [&test](std::string request, XPCReplyHandler, XPCConnectionClosed) { test.recorder.request(request); };
        });
        return listener;
    };
    const Case cases[] = {
        {"no socket", nullptr, selfRequirement, XPCConnection::privileged, xpcConnectionInvalid, false},
        {"refused by the listener", refusing, selfRequirement, XPCConnection::privileged, xpcConnectionInvalid, false},
        {"service with another identifier", echo, "identifier \"com.velmorandi.test.other\"", XPCConnection::privileged,
         xpcConnectionCodeSigningRequirementFailure, false},
        {"service with another hash", echo, "cdhash H\"" + otherHash + "\"", XPCConnection::privileged,
         xpcConnectionCodeSigningRequirementFailure, false},
        {"requirement that nothing meets", echo, "never", XPCConnection::privileged,
         xpcConnectionCodeSigningRequirementFailure, false},
        {"closed after the accept byte", forgetful, selfRequirement, XPCConnection::privileged,
         xpcConnectionInterrupted, true},
        {"not the system domain", echo, selfRequirement, 0, xpcConnectionInvalid, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<XPCListener> service = c.serve ? c.serve(*this) : nullptr;
        std::optional<ServingListener> serving;
        if (service) serving.emplace(*service);
        const auto connection = connect(c.requirement, c.options);
        const Answer answer = ask(*connection, "secret");
        ASSERT_TRUE(std::holds_alternative<Failed>(answer));
        EXPECT_EQ(std::get<Failed>(answer).text, "NSCocoaErrorDomain");
        EXPECT_EQ(std::get<Failed>(answer).code, c.code);
        // The first code is not repeated: a signing failure, 4102, is followed by 4099 for the
        // next request.
        if (c.code != xpcConnectionInterrupted) {
            const Answer later = ask(*connection, "again");
            ASSERT_TRUE(std::holds_alternative<Failed>(later)) << "a failed connection stays failed";
            EXPECT_EQ(std::get<Failed>(later).code, xpcConnectionInvalid);
        }
        // The serving object was made from the listener, so it goes first. Requests are counted
        // after both are gone, and the recorder is then emptied for the next case.
        serving.reset();
        service.reset();
        EXPECT_EQ(recorder.requests().size(), c.requestRead ? 1u : 0u);
        recorder.clear();
    }
}

TEST_F(XPCConnectionTest, CarriesASynchronousRequestOnTheCallingThreadUntilItsDeadline) {
    const auto unresumed = [this](std::string requirement = selfRequirement) {
        auto connection = std::make_unique<XPCConnection>(serviceName, XPCConnection::privileged, sockets);
        connection->setCodeSigningRequirement(std::move(requirement));
        return connection;
    };
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };

    // Runs before listen(), so no socket exists at the path yet.
    const auto nobody = unresumed()->requestSynchronously("ping", soon());
    ASSERT_TRUE(nobody.error && !nobody.reply) << "no socket";
    EXPECT_EQ(nobody.error->code, xpcConnectionInvalid);

    std::mutex mutex;
    // Keeps unanswered reply handlers alive. Dropping one would end the connection, as with the
    // forgetful service above, and the client would get an error instead of reaching its deadline.
    std::vector<XPCReplyHandler> held;
    bool silent = false;
    ServingListener serving(listen([&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
            const std::lock_guard lock(mutex);
            if (silent)
                held.push_back(std::move(reply));
            else
                reply("reply:" + request);
        };
    }));
    const auto connection = unresumed();
    for (const std::string request : {"ping", "again"}) {
        const auto result = connection->requestSynchronously(request, soon());
        ASSERT_TRUE(result.reply) << request;
        EXPECT_EQ(*result.reply, "reply:" + request) << "one connection carries both";
    }
    const auto foreign = unresumed("identifier \"com.velmorandi.test.other\"")->requestSynchronously("ping", soon());
    ASSERT_TRUE(foreign.error);
    EXPECT_EQ(foreign.error->code, xpcConnectionCodeSigningRequirementFailure);

    {
        const std::lock_guard lock(mutex);
        silent = true;
    }
    const auto started = std::chrono::steady_clock::now();
    // The deadline counts from `started`, so the measured time must reach 300 ms; the bound of 5
    // seconds leaves room for a slow machine yet catches a call that ignores its deadline.
    const auto late = unresumed()->requestSynchronously("ping", started + std::chrono::milliseconds(300));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(late.reply || late.error) << "a deadline that passed gives neither";
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    const std::lock_guard lock(mutex);
    for (auto& reply : held) reply("too late");
}

TEST_F(XPCConnectionTest, AServiceThatIsNotRootIsInvalid) {
    std::filesystem::create_directory(sockets);
    ::chmod(sockets.c_str(), 0755);
    const ForeignService service(sockets / serviceName);
    ASSERT_TRUE(service.ready());
    // The child is a fork of this program and shares the command line that selfRequirement is
    // judged by, so its user id is what must fail it, with a requirement set or without. If the
    // user went unchecked, the answer would be the reply "fake".
    for (const std::string& requirement : {std::string(selfRequirement), std::string()}) {
        auto connection = std::make_unique<XPCConnection>(serviceName, XPCConnection::privileged, sockets);
        if (!requirement.empty()) connection->setCodeSigningRequirement(requirement);
        connection->resume();
        const Answer answer = ask(*connection, "ping");
        ASSERT_TRUE(std::holds_alternative<Failed>(answer));
        EXPECT_EQ(std::get<Failed>(answer).code, xpcConnectionInvalid);
    }
}

TEST_F(XPCConnectionTest, NoHandlerRunsOnceInvalidated) {
    std::mutex mutex;
    std::vector<XPCReplyHandler> held;
    ServingListener serving(listen([&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
            // Held for the whole handler, so once the test has seen the request recorded and takes
            // the mutex, the reply handler is in `held`.
            const std::lock_guard lock(mutex);
            held.push_back(std::move(reply));
            recorder.request(request);
        };
    }));

    // Atomic because handlers run on the connection's thread, and declared before the connections
    // so that it outlives them.
    std::atomic<int> calls = 0;
    const auto connection = connect();
    connection->request(
        "held", [&](std::string) { ++calls; }, [&](const Error&) { ++calls; });
    connection->request(
        "queued", [&](std::string) { ++calls; }, [&](const Error&) { ++calls; });
    // From here "held" is waiting for its reply, and "queued" waits behind it because requests are
    // carried in order.
    ASSERT_TRUE(recorder.waitForRequests(1));

    const auto start = std::chrono::steady_clock::now();
    // The service does not answer until later, so invalidate() has to break off the wait for the
    // reply; the time bound catches one that keeps waiting.
    connection->invalidate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    {
        const std::lock_guard lock(mutex);
        for (auto& reply : held) reply("late");
    }
    connection->request(
        "after", [&](std::string) { ++calls; }, [&](const Error&) { ++calls; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(recorder.requests(), std::vector<std::string>{"held"});

    // Destroyed at the end of the test with a request still waiting; the destructor must return
    // although nothing was ever carried.
    XPCConnection neverResumed(serviceName, XPCConnection::privileged, sockets);
    neverResumed.request(
        "x", [&](std::string) { ++calls; }, [&](const Error&) { ++calls; });
}

}  // namespace
}  // namespace velmorandi
