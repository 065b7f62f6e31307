/*
 * Runs a real listener on a Unix socket in a temporary directory and checks from the client's side
 * who is admitted, what comes back and which connections are closed. Clients are probe programs
 * run as child processes or sockets driven by the test, while the delegates record or hold what
 * reaches them. A test that connects creates the listener with its requirement, delegate and
 * limits first, then wraps it in a ServingListener. State captured by a delegate is declared
 * before that wrapper, because connection threads use it until serving ends. Tests with clients of
 * several users skip themselves unless run as root.
 */
#include "platform/xpc/xpc_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/process/process.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"
#include "platform/testing/xpc_test_support.hpp"

namespace velmorandi {
namespace {

using testing::connectAs;
using testing::RawClient;
using testing::Recorder;
using testing::selfRequirement;
using testing::serviceName;
using testing::ServingListener;

// Meant for the probe programs. A RawClient connects from the test process itself, so it is judged
// by selfRequirement instead.
constexpr const char* probeRequirement = "identifier \"com.velmorandi.test.probe\"";

// The whole output expected of an admitted probe, as raw bytes: for "reply:ping" that is
// xpcAcceptByte, a header announcing 10, then those 10 bytes. Comparing all of it also catches a
// stray byte around the frame.
std::string acceptedWith(const std::string& reply) {
    return std::string(1, xpcAcceptByte) + xpcFrameHeader(static_cast<std::uint32_t>(reply.size())) + reply;
}

// Holds one listener at a time. A test that needs another calls listener.reset() first, and only
// after its ServingListener is gone, because the listener's destructor requires run() to have
// returned.
class XPCListenerTest : public ::testing::Test {
protected:
    // Answers "reply:" + request, nothing to "nothing", and records both.
    XPCListenerDelegate echoing(bool refuseRoot = false) { return echoing(recorder, refuseRoot); }
    // The lambdas keep a reference to the recorder, so it must outlive every connection thread.
    // The connection is recorded before root is turned away, so that a refusal by the delegate
    // still shows that it was asked.
    static XPCListenerDelegate echoing(Recorder& recorder, bool refuseRoot) {
        return [&recorder, refuseRoot](const IncomingConnection& incoming) -> std::optional<XPCRequestHandler> {
            recorder.connection(incoming);
            if (refuseRoot && incoming.effectiveUserIdentifier == 0) return std::nullopt;
            return [&recorder](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
                recorder.request(request);
                // An empty reply is still a reply: it is sent as an empty frame and the connection
                // lives on, whereas dropping the handler uncalled would close the connection.
                reply(request == "nothing" ? "" : "reply:" + request);
            };
        };
    }

    // Call listener.reset() before calling this a second time. The new listener is constructed
    // before the assignment destroys the old one, which would still hold the lock of the same
    // name, and the constructor would throw EADDRINUSE. The requirement is set before anything is
    // served, so no connection is judged without it.
    XPCListener& listen(std::string requirement, XPCListenerDelegate delegate, XPCListenerLimits limits = {}) {
        listener = std::make_unique<XPCListener>(serviceName, sockets, limits);
        listener->setConnectionCodeSigningRequirement(std::move(requirement));
        listener->setDelegate(std::move(delegate));
        return *listener;
    }

    // The socket path goes in front, so a caller passes only what follows it, such as "--uid",
    // "501", "ping". The listener must exist by then.
    ChildResult probe(const char* executable, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), listener->socketPath().string());
        return runChild(executable, arguments, {.output = ChildOutput::errorsDiscarded});
    }

    void SetUp() override {
        ::chmod(directory.path().c_str(), 0755);  // probes may run as another user
    }

    testing::TemporaryDirectory directory;
    // Left uncreated, because the listener makes it when constructed. A test that needs something
    // in it beforehand creates it and sets 0755 itself, as a directory writable by group or others
    // is refused.
    std::filesystem::path sockets = directory / "xpc";
    Recorder recorder;
    // Declared last so that it is destroyed first: its destructor waits for the connection threads
    // and unlinks the socket, which needs the recorder and the directory to be still there.
    std::unique_ptr<XPCListener> listener;
};

TEST_F(XPCListenerTest, PreparesItsSocketDirectory) {
    XPCListener& first = listen(selfRequirement, echoing());
    const auto directoryAttributes = attributesOfItem(sockets);
    ASSERT_TRUE(directoryAttributes);
    EXPECT_EQ(directoryAttributes->type, FileType::directory);
    EXPECT_EQ(directoryAttributes->permissions, 0755u);
    struct stat socketStatus {};
    ASSERT_EQ(::lstat(first.socketPath().c_str(), &socketStatus), 0);
    EXPECT_TRUE(S_ISSOCK(socketStatus.st_mode));
    // The listener sets this mode with chmod after bind, so the umask of the test process plays no
    // part. The mask 07777 removes the file type and keeps the permission and special bits.
    EXPECT_EQ(socketStatus.st_mode & 07777, 0666u);
    EXPECT_EQ(first.socketPath(), sockets / serviceName);

    try {
        // Fails at the lock, before the constructor would unlink whatever sits at the socket path,
        // so the first listener keeps its socket. The lock conflicts even within one process,
        // since flock belongs to the open file description and each listener opens the lock file
        // anew.
        XPCListener second(serviceName, sockets);
        FAIL() << "a second listener took the same name";
    } catch (const Error& error) {
        EXPECT_EQ(error.code, EADDRINUSE);
    }
    XPCListener other("com.velmorandi.test.other", sockets);  // another name is free
}

TEST_F(XPCListenerTest, ReplacesAStaleSocket) {
    std::filesystem::create_directory(sockets);
    ::chmod(sockets.c_str(), 0755);
    {
        // Closing a bound Unix socket does not remove its path, so the end of this block leaves a
        // socket file that nobody listens on. A bind to the same path would fail if the listener
        // did not unlink it first.
        const FileDescriptor stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        ASSERT_TRUE(unixSocketAddress(sockets / serviceName, address));
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ServingListener serving(listen(selfRequirement, echoing()));
    RawClient client(listener->socketPath());
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.accepted());
}

TEST_F(XPCListenerTest, RefusesAnUnsafeSocketDirectory) {
    std::filesystem::create_directory(directory / "real");
    ::chmod((directory / "real").c_str(), 0755);
    // The target alone would pass every check, so ELOOP can only come from looking at the link
    // itself.
    std::filesystem::create_directory_symlink(directory / "real", directory / "link");
    testing::writeFile(directory / "file", "");
    std::filesystem::create_directory(directory / "open");
    ::chmod((directory / "open").c_str(), 0777);
    std::filesystem::create_directory(directory / "foreign");
    ::chmod((directory / "foreign").c_str(), 0755);
    // Giving a directory away needs privileges. Without them it stays the test user's own, would
    // rightly be accepted, and the "foreign" case is left out.
    const bool canChown = ::chown((directory / "foreign").c_str(), 65534, 65534) == 0;

    struct Case {
        const char* name;
        int code;
    };
    // The codes follow the order of the checks: link, then type, then owner and mode. "open" fails
    // because 0777 & 022 is not zero, "foreign" because of its owner although its mode 0755 is
    // fine.
    for (const Case& c : {Case{"link", ELOOP}, Case{"file", ENOTDIR}, Case{"open", EPERM}, Case{"foreign", EPERM}}) {
        if (std::string_view(c.name) == "foreign" && !canChown) continue;
        try {
            XPCListener refused(serviceName, directory / c.name);
            ADD_FAILURE() << c.name << " was used";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, c.code) << c.name;
        }
    }
    EXPECT_FALSE(itemExists(directory / "real" / serviceName)) << "nothing is created through the link";
}

// Each probe connects and writes its request at once; only an admitted one
// may see it read.
TEST_F(XPCListenerTest, AdmitsOnlyClientsThatPassTheRequirementAndTheDelegate) {
    // Read from the probe at run time, so the expected hash follows every rebuild of it.
    const std::string probeHash = hexText(StaticCode::withPath(XPC_PROBE).codeDirectoryHash());
    // admitted and delegateAsked differ only for the root client: it passes the requirement, the
    // delegate is asked and says no. Its refusal text is empty because the observer hears nothing
    // of the delegate's own refusals.
    struct Case {
        const char* name;
        const char* executable;
        std::string requirement;
        std::optional<uid_t> uid;  // the probe's user; its own when not given
        bool admitted;
        bool delegateAsked;
        std::string refusal;  // what the listener tells of it
    };
    const Case cases[] = {
        {"signed probe", XPC_PROBE, probeRequirement, 501, true, true, ""},
        {"signed probe by cdhash", XPC_PROBE,
         "identifier \"com.velmorandi.test.probe\" and cdhash H\"" + probeHash + "\"", 501, true, true, ""},
        {"unsigned probe", XPC_PROBE_UNSIGNED, probeRequirement, 501, false, false, "501 unsigned"},
        {"another identifier", XPC_PROBE, "identifier \"com.velmorandi.test.other\"", 501, false, false,
         "501 another identifier"},
        {"another hash", XPC_PROBE,
         "identifier \"com.velmorandi.test.probe\" and cdhash H\"" + std::string(40, '0') + "\"", 501, false, false,
         "501 cdhash mismatch"},
        {"requirement never", XPC_PROBE, "never", 501, false, false, "501 requirement not met"},
        {"garbage requirement", XPC_PROBE, "identifier com.velmorandi.test.probe", 501, false, false,
         "501 cannot be judged"},
        {"root client", XPC_PROBE, probeRequirement, std::nullopt, false, true, ""},
    };
    if (!testing::runningAsRoot()) GTEST_SKIP() << "probes run as another user, and as root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's recorder so that each case counts from zero. It must live until
        // listener.reset() below.
        Recorder recorder;
        std::mutex told;
        std::string refusals;
        {
            // The observer is set before serving starts, so no refusal can be missed. It runs on a
            // connection's thread, hence the mutex around the text.
            listen(c.requirement, echoing(recorder, /*refuseRoot=*/true))
                .setRefusalObserver([&](const RefusedConnection& refused) {
                    const std::lock_guard lock(told);
                    refusals += std::to_string(refused.uid) + " " + std::string(refused.reason);
                    EXPECT_GT(refused.pid, 0);
                });
            ServingListener serving(*listener);
            std::vector<std::string> arguments;
            if (c.uid) arguments = {"--uid", std::to_string(*c.uid)};
            arguments.push_back("ping");
            const ChildResult result = probe(c.executable, arguments);
            EXPECT_EQ(result.status, 0);
            // An empty output means that not even the accept byte was written. The exit status
            // cannot tell the cases apart, as a refused probe ends with 0 too.
            EXPECT_EQ(result.output, c.admitted ? acceptedWith("reply:ping") : "");
        }
        // Once the listener is destroyed no connection thread is left, so the counts below are
        // final and refusals can be read without its mutex. It also frees the name for the next
        // case.
        listener.reset();
        const auto connections = recorder.connections();
        ASSERT_EQ(connections.size(), c.delegateAsked ? 1u : 0u);
        if (c.delegateAsked) {
            EXPECT_EQ(connections[0].effectiveUserIdentifier, c.uid.value_or(0));
            EXPECT_GT(connections[0].processIdentifier, 0);
        }
        EXPECT_EQ(recorder.requests().size(), c.admitted ? 1u : 0u);
        EXPECT_EQ(refusals, c.refusal);
    }
}

TEST_F(XPCListenerTest, ClosesAConnectionAnnouncingAnOversizedFrame) {
    {
        ServingListener serving(listen(probeRequirement, echoing()));
        // One byte above the limit is announced but only a few are sent. The accept byte comes
        // back and nothing after it: the length in the header is enough to end the connection.
        const ChildResult result = probe(
            XPC_PROBE, {"--announce", std::to_string(maxXPCFrameLength + 1), "the first bytes of a huge request"});
        EXPECT_EQ(result.status, 0) << "closed, not left waiting";
        EXPECT_EQ(result.output, std::string(1, xpcAcceptByte));
    }
    listener.reset();
    ServingListener serving(listen(selfRequirement, echoing()));
    RawClient client(listener->socketPath());
    ASSERT_TRUE(client.accepted());
    ASSERT_TRUE(client.sendFrame("fine"));
    EXPECT_EQ(client.receiveFrame(), "reply:fine");
    // The largest length a 32-bit header can announce, sent after a request that was served, so
    // the limit is seen to hold for later frames and not just for the first.
    ASSERT_TRUE(client.send(xpcFrameHeader(0xffffffff)));
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(recorder.requests(), std::vector<std::string>{"fine"});
}

TEST_F(XPCListenerTest, HandsOnOnlyTheFirstBytesOfALongFrame) {
    ServingListener serving(listen(selfRequirement, echoing(), {.requestBytesKept = 10}));
    RawClient client(listener->socketPath());
    ASSERT_TRUE(client.accepted());
    // One byte over the 10 kept, one over 64 KiB, and 3 MiB. With length 11 the request is the ten
    // digits and a single x, and the handler gets the digits alone.
    for (const std::size_t length : {std::size_t{11}, std::size_t{65537}, std::size_t{3} << 20}) {
        ASSERT_TRUE(client.sendFrame("0123456789" + std::string(length - 10, 'x')));
        EXPECT_EQ(client.receiveFrame(), "reply:0123456789") << length;
    }
    // If bytes of the long frames were still unread, they would be taken for the header of this
    // one.
    ASSERT_TRUE(client.sendFrame("short"));
    EXPECT_EQ(client.receiveFrame(), "reply:short") << "the dropped rest was read to its end";
}

TEST_F(XPCListenerTest, JudgesOnlyAFewConnectionsOfOneUserAtATime) {
    // The delegate runs within the judgement: it holds every connection
    // that reaches it until three are waiting or time runs out.
    std::mutex mutex;
    std::condition_variable changed;
    // Connections inside the delegate now, the highest such number seen, and the total that have
    // left it. All three are guarded by the mutex.
    std::size_t judging = 0, mostAtOnce = 0, judged = 0;
    bool released = false;
    ServingListener serving(listen(selfRequirement, [&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        std::unique_lock lock(mutex);
        mostAtOnce = std::max(mostAtOnce, ++judging);
        changed.notify_all();
        // The wait is bounded, so a test that fails before releasing does not leave connection
        // threads stuck in the delegate.
        changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return released; });
        --judging;
        ++judged;
        changed.notify_all();
        return [](std::string, XPCReplyHandler reply, XPCConnectionClosed) { reply("ok"); };
    }, {.judgementsPerUser = 2}));

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<RawClient>(listener->socketPath()));
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return judging == 2; });
        // Gives a third connection time to slip in. The pause is well below the 500 ms for which
        // the delegate holds the first two, so these are still inside when the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(judging, 2u) << "the others wait for a slot";
        released = true;
        changed.notify_all();
    }
    // The accept byte is sent after the delegate has returned, so once all five clients have it,
    // judged has reached its final value.
    for (auto& client : clients) EXPECT_TRUE(client->accepted());
    const std::lock_guard lock(mutex);
    EXPECT_EQ(mostAtOnce, 2u);
    EXPECT_EQ(judged, 5u);
}

TEST_F(XPCListenerTest, ServesSeveralRequestsPerConnectionInOrder) {
    ServingListener serving(listen(selfRequirement, echoing()));
    RawClient client(listener->socketPath());
    ASSERT_TRUE(client.accepted());
    // The empty request arrives as a request like any other and is answered with "reply:". The
    // empty reply to "nothing" must not end the connection, which "four" then proves.
    for (const std::string request : {"one", "", "nothing", "four"}) {
        ASSERT_TRUE(client.sendFrame(request));
        EXPECT_EQ(client.receiveFrame(), request == "nothing" ? "" : "reply:" + request);
    }
    EXPECT_EQ(recorder.requests(), (std::vector<std::string>{"one", "", "nothing", "four"}));
}

TEST_F(XPCListenerTest, TwoClientsAtOnceEachGetTheirOwnReply) {
    // Replies wait until both requests are in, then go out in reverse order
    // from a thread of their own, as the daemon's runtime queue sends them.
    std::mutex mutex;
    std::vector<std::pair<std::string, XPCReplyHandler>> pending;
    std::thread replier;
    ServingListener serving(listen(selfRequirement, [&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
            const std::lock_guard lock(mutex);
            pending.emplace_back(std::move(request), std::move(reply));
            // The batch is moved into the new thread, which therefore never touches pending and
            // needs no mutex. Both request handlers may return without having replied, because the
            // stored reply handlers keep their requests open.
            if (pending.size() == 2)
                replier = std::thread([batch = std::move(pending)]() mutable {
                    // The second request is answered first. Each handler is tied to its own
                    // connection, so the order cannot mix up the replies.
                    for (auto it = batch.rbegin(); it != batch.rend(); ++it) it->second("for " + it->first);
                });
        };
    }));
    RawClient first(listener->socketPath());
    RawClient second(listener->socketPath());
    ASSERT_TRUE(first.accepted());
    ASSERT_TRUE(second.accepted());
    ASSERT_TRUE(first.sendFrame("first"));
    ASSERT_TRUE(second.sendFrame("second"));
    EXPECT_EQ(first.receiveFrame(), "for first");
    EXPECT_EQ(second.receiveFrame(), "for second");
    // Destroying a std::thread that is still joinable would terminate the program.
    replier.join();
}

TEST_F(XPCListenerTest, AnIdleClientHoldsUpNobodyAndIsClosedInTime) {
    ServingListener serving(listen(selfRequirement, echoing(), {.requestWait = std::chrono::milliseconds(300)}));
    RawClient idle(listener->socketPath());
    RawClient silent(listener->socketPath());  // never even reads the accept byte
    ASSERT_TRUE(idle.accepted());
    ASSERT_TRUE(idle.send("\0\0"));  // half a header, then nothing

    RawClient busy(listener->socketPath());
    ASSERT_TRUE(busy.accepted());
    ASSERT_TRUE(busy.sendFrame("ping"));
    EXPECT_EQ(busy.receiveFrame(), "reply:ping");

    // The listener fixes one deadline, 300 ms ahead, when it begins to wait for a request. Five
    // seconds leave ample slack for a slow machine.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(XPCListenerTest, LimitsTheConnectionsOfOneUser) {
    std::mutex told;
    std::vector<std::string> refusals;
    listen(selfRequirement, echoing(), {.connectionsPerUser = 1}).setRefusalObserver([&](const RefusedConnection& r) {
        const std::lock_guard lock(told);
        refusals.emplace_back(r.reason);
    });
    ServingListener serving(*listener);
    {
        RawClient first(listener->socketPath());
        ASSERT_TRUE(first.accepted());
        RawClient second(listener->socketPath());
        EXPECT_TRUE(second.closed()) << "refused with nothing written";
        // The observer is called before the refused socket is closed, so its entry is sure to be
        // there once the client has seen the close.
        const std::lock_guard lock(told);
        EXPECT_EQ(refusals, std::vector<std::string>{"limit of connections reached"});
    }
    // Once the first connection has gone, its slot is free again; the
    // listener notices the close on a thread of its own, hence the retries.
    bool accepted = false;
    // At most 100 attempts with 20 ms between them, so about two seconds. Refused attempts add to
    // refusals, which is why the list is compared before this loop and not after it.
    for (int attempt = 0; attempt < 100 && !accepted; ++attempt) {
        RawClient again(listener->socketPath());
        accepted = again.accepted();
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(accepted);
}

TEST_F(XPCListenerTest, ReplyHandlersAreForgiving) {
    // "keep": the handler is kept and called later; "drop": it is never
    // called; "twice": it is called twice.
    std::mutex mutex;
    std::optional<XPCReplyHandler> kept;
    ServingListener serving(listen(selfRequirement, [&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
            if (request == "keep") {
                const std::lock_guard lock(mutex);
                // Moving the handler out keeps its token alive after the request handler returns,
                // so the connection goes on waiting for a reply instead of being closed as
                // abandoned.
                kept = std::move(reply);
            } else if (request == "twice") {
                reply("once");
                reply("again");
            }
            recorder.request(request);
        };
    }));

    RawClient leaving(listener->socketPath());
    ASSERT_TRUE(leaving.accepted());
    ASSERT_TRUE(leaving.sendFrame("keep"));
    // The request is recorded after the handler was stored, so kept holds a value from here on.
    ASSERT_TRUE(recorder.waitForRequests(1));
    ::shutdown(leaving.get(), SHUT_RDWR);
    {
        const std::lock_guard lock(mutex);
        (*kept)("too late");  // dropped: the client has gone, and no SIGPIPE
    }

    RawClient dropped(listener->socketPath());
    ASSERT_TRUE(dropped.accepted());
    // The request handler returns without keeping its reply handler. The last copy dies with it,
    // which marks the request as abandoned and makes the connection's thread close the socket.
    ASSERT_TRUE(dropped.sendFrame("drop"));
    EXPECT_TRUE(dropped.closed()) << "no reply will ever come";

    RawClient twice(listener->socketPath());
    ASSERT_TRUE(twice.accepted());
    ASSERT_TRUE(twice.sendFrame("twice"));
    EXPECT_EQ(twice.receiveFrame(), "once");
    // A second request is needed to see the effect: had "again" been kept or sent, it would come
    // back here in place of "once".
    ASSERT_TRUE(twice.sendFrame("twice"));
    EXPECT_EQ(twice.receiveFrame(), "once") << "the second call was ignored";
}

// Connections of several users against a full listener. The handler keeps
// the reply of every "hold" (the request is then being served) until
// release(), and echoes anything else.
class XPCListenerRoomTest : public XPCListenerTest {
protected:
    // The one user id that listenForRoom() declares preferred; the cases use it for the owner of
    // the service.
    static constexpr uid_t owner = 600;

    XPCListenerDelegate holding() {
        return [this](const IncomingConnection& incoming) -> std::optional<XPCRequestHandler> {
            recorder.connection(incoming);
            return [this](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
                if (request == "hold") {
                    const std::lock_guard lock(mutex);
                    held.push_back(std::move(reply));
                } else {
                    reply("reply:" + request);
                }
                // Recorded only after the reply handler has been stored, so a test that has waited
                // for the request can rely on release() finding it.
                recorder.request(request);
            };
        };
    }
    XPCListener& listenForRoom(XPCListenerLimits limits) {
        XPCListener& room = listen(selfRequirement, holding(), limits);
        room.setPreferredUser([](uid_t uid) { return uid == owner; });
        return room;
    }
    // Empties held, so the next case starts without old replies, and calls the handlers after
    // letting go of the mutex.
    void release() {
        std::vector<XPCReplyHandler> replies;
        {
            const std::lock_guard lock(mutex);
            replies.swap(held);
        }
        for (auto& reply : replies) reply("reply:hold");
    }

    std::mutex mutex;
    std::vector<XPCReplyHandler> held;
};

TEST_F(XPCListenerRoomTest, ANewcomerAndTheOwnerGetTheRoomOfWhoeverHoldsTheMost) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "clients connect as several users";
    struct Held {
        uid_t uid;
        bool busy = false;  // its request is being served
    };
    // closed is an index into holding. Without one, admitted tells room to spare from a refusal.
    // Candidates rank by their user's number of connections, then waiting before busy, then age:
    // with 501 busy, 501 busy, 501 waiting and 502 waiting the ranks are (3, busy), (3, busy), (3,
    // waiting) and (1, waiting), so index 2 is closed.
    struct Case {
        const char* name;
        std::size_t connections;
        std::vector<Held> holding;  // oldest first
        uid_t newcomer;
        std::optional<std::size_t> closed;  // which of them makes room
        bool admitted;
    };
    // Each user may hold three.
    const Case cases[] = {
        {"room to spare: nobody is closed", 5, {{501}, {501}, {501}, {502}}, 503, std::nullopt, true},
        {"the user who holds the most, not the oldest connection", 4, {{502}, {501}, {501}, {501}}, 503, 1, true},
        {"a waiting connection before a busy one", 4, {{501, true}, {501, true}, {501}, {502}}, 503, 2, true},
        {"a waiting one of an equal user before a busy one", 4, {{501, true}, {501, true}, {502}, {502}}, 503, 2, true},
        {"a busy one when none waits (reply dropped)", 4, {{501, true}, {501, true}, {501, true}, {502}}, 503, 0, true},
        {"a user who holds one already is refused", 4, {{501}, {501}, {501}, {502}}, 502, std::nullopt, false},
        {"the owner, holding none", 4, {{501}, {501}, {501}, {502}}, owner, 0, true},
        {"the owner, holding some", 4, {{owner}, {501}, {501}, {502}}, owner, 1, true},
        {"the owner, holding the most: hers are spared", 4, {{owner}, {owner}, {owner}, {501}}, 503, 3, true},
        {"the owner, at her own limit", 4, {{owner}, {owner}, {owner}, {501}}, owner, std::nullopt, false},
        {"only the owner's to close: refused", 3, {{owner}, {owner}, {owner}}, 503, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the fixture's recorder, and waitForRequests() below must not count
        // requests of an earlier case.
        recorder.clear();
        std::vector<std::unique_ptr<RawClient>> clients;
        {
            ServingListener serving(listenForRoom({.connections = c.connections, .connectionsPerUser = 3}));
            for (std::size_t i = 0; i < c.holding.size(); ++i) {
                clients.push_back(connectAs(c.holding[i].uid, listener->socketPath()));
                // Waiting for each accept byte before the next connect makes the listener's order,
                // oldest first, match the indexes of holding. It also ensures that every
                // connection is past its judgement.
                ASSERT_TRUE(clients.back() && clients.back()->accepted()) << "connection " << i;
            }
            std::size_t busy = 0;
            for (std::size_t i = 0; i < c.holding.size(); ++i) {
                if (!c.holding[i].busy) continue;
                ASSERT_TRUE(clients[i]->sendFrame("hold"));
                ++busy;
            }
            // A connection is marked as being served before its handler is called, so after this
            // wait the listener sees each busy one as busy when the newcomer arrives.
            ASSERT_TRUE(recorder.waitForRequests(busy));

            const auto newcomer = connectAs(c.newcomer, listener->socketPath());
            ASSERT_TRUE(newcomer);
            if (!c.admitted) {
                EXPECT_TRUE(newcomer->closed()) << "refused with nothing written";
            } else {
                ASSERT_TRUE(newcomer->accepted());
                ASSERT_TRUE(newcomer->sendFrame("ping"));
                EXPECT_EQ(newcomer->receiveFrame(), "reply:ping");
            }
            if (c.closed) {
                EXPECT_TRUE(clients[*c.closed]->closed()) << "the connection that made room";
            }
            release();  // the reply to a closed connection goes nowhere
            for (std::size_t i = 0; i < clients.size(); ++i) {
                // An empty optional equals no index, so when nobody had to make room every
                // connection is checked.
                if (i == c.closed) continue;
                // The held reply comes first on a busy connection and has to be read before the
                // answer to "ping".
                if (c.holding[i].busy) {
                    EXPECT_EQ(clients[i]->receiveFrame(), "reply:hold") << "connection " << i;
                }
                ASSERT_TRUE(clients[i]->sendFrame("ping"));
                EXPECT_EQ(clients[i]->receiveFrame(), "reply:ping") << "connection " << i << " was left alone";
            }
        }
        // Frees the lock and the socket path, which the next case's listener takes under the same
        // name.
        listener.reset();
    }
}

TEST_F(XPCListenerRoomTest, AConnectionClosedWhileItWaitsForItsJudgementIsNeverJudged) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "clients connect as several users";
    // User 501's first connection stays in the delegate until released, so
    // that her second waits for a judgement of its own.
    std::mutex gate;
    std::condition_variable changed;
    bool open = false;
    std::size_t judgedFor501 = 0;
    const auto delegate = [&](const IncomingConnection& incoming) -> std::optional<XPCRequestHandler> {
        // Only user 501 is held back. The newcomers are judged at once, since judgements are
        // limited per user.
        if (incoming.effectiveUserIdentifier == 501) {
            std::unique_lock lock(gate);
            ++judgedFor501;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        }
        return [](std::string request, XPCReplyHandler reply, XPCConnectionClosed) { reply("reply:" + request); };
    };
    // Two places in all and one judgement per user: 501 fills both places, with one connection in
    // the delegate and the other waiting for the slot.
    ServingListener serving(listen(selfRequirement, delegate, {.connections = 2, .judgementsPerUser = 1}));

    const auto judged = connectAs(501, listener->socketPath());
    const auto waiting = connectAs(501, listener->socketPath());
    {
        std::unique_lock lock(gate);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return judgedFor501 == 1; }));
    }
    // Each newcomer takes the oldest connection of 501 (the one judged, then
    // the one waiting, once the first newcomer holds as many as she does).
    const auto first = connectAs(502, listener->socketPath());
    ASSERT_TRUE(first->accepted());
    // Making room shuts the socket down from the accepting thread, so the client sees the end at
    // once although the delegate has not returned yet.
    EXPECT_TRUE(judged->closed());
    const auto second = connectAs(503, listener->socketPath());
    ASSERT_TRUE(second->accepted());
    EXPECT_TRUE(waiting->closed());
    {
        const std::lock_guard lock(gate);
        // Lets the held delegate return and give its slot back, which is the moment a connection
        // still waiting for it could go on to be judged.
        open = true;
        changed.notify_all();
    }
    ASSERT_TRUE(second->sendFrame("ping"));
    EXPECT_EQ(second->receiveFrame(), "reply:ping");
    std::unique_lock lock(gate);
    // That something does not happen can only be seen by waiting: a second judgement for 501
    // within half a second would fail the test.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return judgedFor501 > 1; }))
        << "the connection closed while it waited went on to be judged";
}

TEST_F(XPCListenerRoomTest, ConnectionsClosedInsideTheirHandlerCountForTheirUserUntilTheyEnd) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "clients connect as several users";
    // Requests of 501 stay in their handler until released: a connection
    // closed to make room is then not over yet.
    std::mutex gate;
    std::condition_variable changed;
    bool open = false;
    const auto delegate = [&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string request, XPCReplyHandler reply, XPCConnectionClosed) {
            std::unique_lock lock(gate);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
            reply("reply:" + request);
        };
    };
    // The numbers at the last connect: 501 has one open connection and one closed but still in its
    // handler, which makes 2 of her 2, while just 1 of the 2 places is taken. She is refused for
    // her own share and not for lack of room.
    ServingListener serving(listen(selfRequirement, delegate, {.connections = 2, .connectionsPerUser = 2}));
    const auto first = connectAs(501, listener->socketPath());
    const auto second = connectAs(501, listener->socketPath());
    ASSERT_TRUE(first->accepted() && second->accepted());
    ASSERT_TRUE(first->sendFrame("block") && second->sendFrame("block"));
    // Time for both requests to reach the handler, where they stay until the gate opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        const auto newcomer = connectAs(502, listener->socketPath());
        ASSERT_TRUE(newcomer->accepted()) << "a busy connection of 501 made room";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // 502 has gone and left room; the connection of 501 that was closed is
    // still in its handler, so 501 is at her share: closing and renewing can
    // never pile up threads of hers.
    const auto again = connectAs(501, listener->socketPath());
    EXPECT_FALSE(again->accepted());
    {
        // Without this the handlers would sit out their ten seconds, and the end of the test would
        // have to wait for them.
        const std::lock_guard lock(gate);
        open = true;
        changed.notify_all();
    }
}

// A handler that works on for a connection learns when no reply can reach
// it any more: its client went away, or it was closed to make room.
TEST_F(XPCListenerRoomTest, AHandlerLearnsThatItsConnectionClosed) {
    if (!testing::runningAsRoot()) GTEST_SKIP() << "clients connect as several users";
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    std::vector<bool> learned;
    const auto delegate = [&](const IncomingConnection&) -> std::optional<XPCRequestHandler> {
        return [&](std::string, XPCReplyHandler, XPCConnectionClosed closed) {
            {
                // The mutex is held just for the count, because the loop below may run for seconds
                // and the test needs the mutex to see that the handler was entered.
                const std::lock_guard lock(mutex);
                ++entered;
                changed.notify_all();
            }
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!closed() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const std::lock_guard lock(mutex);
            // Asked once more, so that a handler that ran out of time records false rather than
            // passing for one that learned of the close.
            learned.push_back(closed());
            changed.notify_all();
        };
    };
    ServingListener serving(listen(selfRequirement, delegate, {.connections = 1, .connectionsPerUser = 1}));
    const auto waitFor = [&](const auto& done) {
        // Gives up after 2 seconds, sooner than the handler's own 5, so a close that goes
        // unnoticed fails at this wait.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(2), done);
    };

    auto leaving = connectAs(501, listener->socketPath());
    ASSERT_TRUE(leaving->accepted() && leaving->sendFrame("work"));
    ASSERT_TRUE(waitFor([&] { return entered == 1; }));
    // Destroys the client and with it its end of the socket. The listener has not closed anything
    // itself, so the handler learns of this by polling the socket.
    leaving.reset();
    ASSERT_TRUE(waitFor([&] { return learned.size() == 1; })) << "the client went away";
    EXPECT_TRUE(learned[0]);

    const auto evicted = connectAs(501, listener->socketPath());
    ASSERT_TRUE(evicted->accepted() && evicted->sendFrame("work"));
    ASSERT_TRUE(waitFor([&] { return entered == 2; }));
    // The only place is taken by 501, and 502 holds none, so the connection of 501 is closed in
    // the middle of its request. The newcomer is accepted without waiting for that handler to
    // return.
    const auto newcomer = connectAs(502, listener->socketPath());
    EXPECT_TRUE(newcomer->accepted());
    ASSERT_TRUE(waitFor([&] { return learned.size() == 2; })) << "closed to make room";
    EXPECT_TRUE(learned[1]);
}

}  // namespace
}  // namespace velmorandi
