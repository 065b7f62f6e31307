#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/envelope.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/testing.hpp"
#include "platform/xpc/xpc_frames.hpp"
#include "platform/xpc/xpc_listener.hpp"
#include "service/delegate.hpp"
#include "service/session.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

// A runtime whose system commands all fail: enough for the requests that
// only read its state.
Runtime::Seams quietSeams(const fs::path& stateDirectory) {
    Runtime::Seams seams;
    seams.stateDirectory = stateDirectory;
    // Two levels above this path is stateDirectory itself, so a search for cores relative to the
    // executable stays inside the test's own directory.
    seams.executablePath = stateDirectory / "MacOS" / "velmorandi-tun-helper";
    // The route command reports failure by throwing, while the DNS and netstat commands report it
    // by exit status 1.
    seams.routeCommand = [](const std::vector<std::string>&) -> std::string { throw Error("route", 1); };
    seams.dnsCommand = [](const fs::path&, const std::vector<std::string>&) { return ChildResult{1, "", false}; };
    seams.dynamicStoreValue = [](std::string_view) { return std::nullopt; };
    seams.preferencesValue = [](std::string_view) { return std::nullopt; };
    seams.netstat = [](const std::vector<std::string>&) { return ChildResult{1, "", false}; };
    seams.homeDirectory = [](uid_t) { return std::nullopt; };
    seams.now = [] { return std::chrono::steady_clock::now(); };
    seams.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    seams.watchdog = false;
    return seams;
}

std::string frame(std::string_view payload) {
    return xpcFrameHeader(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

TEST(HelperMain, RefusesToRunAsAnyoneButRoot) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root to take another user's id";
    // The helper checks its real user id before anything else, so the id is changed before it is
    // executed. Setpriv wants to be told what to do with the supplementary groups whenever it
    // changes the group id.
    const ChildResult result =
        runChild("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", HELPER_PATH});
    EXPECT_EQ(result.status, 77);
    EXPECT_EQ(result.output, "");
}

class ConnectionFrontTest : public ::testing::Test {
protected:
    ConnectionFrontTest() : delegate(quietSeams(directory / "state")), listener("front.test", socketDirectory()) {
        listener.setDelegate([this](const IncomingConnection& c) { return delegate.shouldAcceptNewConnection(c); });
        listener.resume();
        // run() keeps its thread until stop() is called, so it cannot share the one that runs the
        // test.
        serving = std::thread([this] { listener.run(); });
    }
    // The order matters: stop() lets run() return, which join() waits for. Destroying the thread
    // while it is still joinable would end the process, and the listener and the delegate must
    // outlive the serving.
    ~ConnectionFrontTest() override {
        listener.stop();
        serving.join();
    }

    // Login users must reach the socket below the temporary directory.
    fs::path socketDirectory() {
        fs::permissions(directory.path(), fs::perms(0755));
        return directory / "xpc";
    }

    // What a client running as `uid` (none: as root) receives for `request`.
    ChildResult probe(const std::string& request, std::optional<uid_t> uid) {
        std::vector<std::string> arguments{listener.socketPath().string()};
        // Without --uid the probe keeps the user id of the test process.
        if (uid) arguments.insert(arguments.end(), {"--uid", std::to_string(*uid)});
        arguments.push_back(request);
        return runChild(XPC_PROBE, arguments);
    }

    // Declared first because the delegate's state directory and the listener's socket directory
    // are both made from it during construction; destroyed last for the same reason.
    testing::TemporaryDirectory directory;
    Delegate delegate;
    XPCListener listener;
    std::thread serving;
};

TEST_F(ConnectionFrontTest, EachClientGetsItsOwnReply) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "the listener and the clients' user ids need root";
    // The buffer splits at newlines and drops them, so the reply below carries the line without
    // its "\n".
    delegate.runtime.log->append("a line of the core\n");
    // Both probes run at once under different users, so a reply sent down the wrong connection
    // would show. No owner has been set, so 502 may read the logs too.
    auto ping = std::async(std::launch::async, [&] { return probe(R"({"action":"ping"})", 501); });
    auto logs = std::async(std::launch::async, [&] { return probe(R"({"action":"logs"})", 502); });
    EXPECT_EQ(ping.get().output, "\x06" + frame(R"({"ok":true,"running":false,"diagnostics":true,"configVersion":8,)"
                                                R"("logLifecycleVersion":2,"switchProtection":false})"));
    EXPECT_EQ(logs.get().output, "\x06" + frame(R"({"ok":true,"logs":"a line of the core"})"));
}

TEST_F(ConnectionFrontTest, RootClientsAreRefusedBeforeTheirRequestIsRead) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "the listener and the clients' user ids need root";
    delegate.runtime.owner = 501;
    const ChildResult root = probe(R"({"action":"stop"})", std::nullopt);
    EXPECT_EQ(root.output, "") << "closed with nothing written";
    EXPECT_TRUE(delegate.runtime.owner.is(501));
}

TEST(Session, AnswersOnTheRuntimeQueueWithTheClientsId) {
    testing::TemporaryDirectory directory;
    Runtime runtime(quietSeams(directory / "state"));
    runtime.owner = 501;
    UserSlots slots(maxRequestsReadPerUser);
    Session mine(runtime, slots, 501, runtime.seams.now), theirs(runtime, slots, 502, runtime.seams.now);
    // Replies may come from another thread; waiting on each future also keeps these promises alive
    // until their callback has run.
    std::promise<std::string> first, second, third;
    mine.request(R"({"action":"logs"})", [&](std::string reply) { first.set_value(reply); });
    theirs.request(R"({"action":"logs"})", [&](std::string reply) { second.set_value(reply); });
    // The padding alone is maxRequestBytes long and the JSON around it adds 26 bytes, so the
    // request is over the limit by its size, not by its form.
    mine.request(std::string(R"({"action":"ping","pad":")") + std::string(maxRequestBytes, 'x') + "\"}",
                 [&](std::string reply) { third.set_value(reply); });
    EXPECT_EQ(first.get_future().get(), R"({"ok":true,"logs":""})");
    EXPECT_EQ(second.get_future().get(), R"({"ok":false,"error":"TUN is owned by another login session"})");
    EXPECT_EQ(third.get_future().get(), R"({"ok":false,"error":"Invalid request"})") << "1,100,001 bytes and more";
}

// A runtime whose record the test reads.
struct RecordedRuntime {
    // The log callback holds a pointer to this object and may run on the runtime's threads, hence
    // the lock. The runtime is declared last so that the mutex and the lines exist before it can
    // log and until it has gone.
    explicit RecordedRuntime(const fs::path& stateDirectory) : runtime([&] {
        Runtime::Seams seams = quietSeams(stateDirectory);
        seams.systemLog = [this](LogLevel, std::string_view line) {
            const std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        return seams;
    }()) {}

    std::vector<std::string> record() {
        const std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
    Runtime runtime;
};

TEST(Session, OthersHoldingEveryOpenReadSlotCloseTheConnectionUnreadButNeverTheOwners) {
    testing::TemporaryDirectory directory;
    RecordedRuntime recorded(directory / "state");
    Runtime& runtime = recorded.runtime;
    runtime.owner = 501;
    UserSlots slots(1, 2, [&runtime] { return runtime.owner.get(); });
    // Kept in a variable to the end of the test, so the slot stays taken during both requests.
    const auto held = slots.acquire(502, std::chrono::steady_clock::now() + std::chrono::seconds(1)).slot;
    ASSERT_TRUE(held) << "the one slot the others may have";
    // The wait for a slot ends 50 ms from now.
    const auto nearlyOver = [] {
        // This clock runs behind by the whole wait less 50 ms: a deadline of requestArrivalWait
        // after it lies 50 ms ahead of real time, which spares the test the full wait.
        return std::chrono::steady_clock::now() - requestArrivalWait + std::chrono::milliseconds(50);
    };
    Session theirs(runtime, slots, 503, nearlyOver), hers(runtime, slots, 501, nearlyOver);
    bool answered = false;
    theirs.request(R"({"action":"logs"})", [&](std::string) { answered = true; }, [] { return false; });
    EXPECT_FALSE(answered) << "closed unread";
    std::promise<std::string> reply;
    hers.request(R"({"action":"logs"})", [&](std::string text) { reply.set_value(text); }, [] { return false; });
    EXPECT_EQ(reply.get_future().get(), R"({"ok":true,"logs":""})") << "the kept slot is hers";
    const auto record = recorded.record();
    EXPECT_NE(std::find(record.begin(), record.end(),
                        "Closed a connection: other users' requests held every read slot open to it uid=503 "
                        "bound=maxRequestsReadAtOnce"),
              record.end());
}

TEST(Session, AReadWhoseConnectionClosesStopsUnansweredAndUnrecorded) {
    testing::TemporaryDirectory directory;
    RecordedRuntime recorded(directory / "state");
    recorded.runtime.owner = 501;
    UserSlots slots(maxRequestsReadPerUser);
    Session theirs(recorded.runtime, slots, 502, recorded.runtime.seams.now);
    // The costliest request the envelope lets through: small nested arrays.
    std::string pad;
    while (pad.size() + 40 < maxRequestBytes - 40) pad += std::string(16, '[') + std::string(16, ']') + ",";
    // A trailing comma would make the array malformed. A pass adds 33 bytes and starts only below
    // maxRequestBytes - 80, so the padding ends at maxRequestBytes - 49 at most; with the 26 bytes
    // around it the request stays at least 23 bytes within the limit.
    pad.pop_back();
    // Counted after the runtime and the session are built, so that lines logged while starting
    // don't matter.
    const std::size_t linesBefore = recorded.record().size();
    int looks = 0;
    // The first look finds the connection open (1 > 1 is false), the second and later ones find it
    // closed.
    const auto closedAfterTheFirstLook = [&looks] { return ++looks > 1; };
    bool answered = false;
    theirs.request(R"({"action":"ping","pad":[)" + pad + "]}", [&](std::string) { answered = true; },
                   closedAfterTheFirstLook);
    EXPECT_FALSE(answered);
    EXPECT_LE(looks, 3) << "the read stopped at its first look after the connection closed, of hundreds";
    EXPECT_EQ(recorded.record().size(), linesBefore) << "nothing is told of a request whose read was cut short";
}

}  // namespace
}  // namespace velmorandi
