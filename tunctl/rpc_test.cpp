/*
 * Runs rpc against an in-process fake instead of the XPC client and compares the bytes it returns
 * for replies, errors, silence and handlers that run late or race the deadline. Each test gives
 * FakeService a respond function; rpc calls the connector, and the connection's send records the
 * request and passes both handlers to respond, which runs them at once, on a thread, later or not
 * at all. The connector and its connections refer back to the service, so it must outlive the rpc
 * call.
 */
#include "tunctl/rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace velmorandi {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Spelled out in full rather than built with failureReply, so a change to the JSON layout or the
// wording fails the comparison.
const std::string timeoutReply = R"({"ok":false,"error":"TUN 服务响应超时，请重新安装 TUN 服务后重试"})";

// The full-width brackets belong to the message; only the ASCII ones delimit the raw strings. For
// "4102" the text reads （4102） in the middle.
std::string communicationError(const std::string& code) {
    return R"({"ok":false,"error":"TUN 服务通信失败（)" + code + R"(），请重新安装 TUN 服务后重试"})";
}

// A service reached through fake connections. `respond` plays the service's
// part for each request; handlers it runs on threads of its own are joined
// when the service goes.
class FakeService {
public:
    using Respond = std::function<void(FakeService&, ServiceConnection::ReplyHandler, ServiceConnection::ErrorHandler)>;

    // The default identifier is the one rpc's requirement names; with a different one, send
    // reports 4102 and respond never runs.
    explicit FakeService(Respond respond, std::string identifier = "com.velmorandi.app.4e9d21c07ab83f5e6d10.tun-helper")
        : respond_(std::move(respond)), identifier_(std::move(identifier)) {}
    // Destroying a thread that is still joinable would terminate the process, so the join has to
    // happen before the members go.
    ~FakeService() {
        for (auto& thread : threads) thread.join();
    }

    // Copies both views into strings, because the requirement is a temporary in rpc that is gone
    // by the time a test inspects it.
    ServiceConnector connector() {
        return [this](std::string_view name, std::string_view requirement) -> std::unique_ptr<ServiceConnection> {
            this->name = name;
            this->requirement = requirement;
            return std::make_unique<Connection>(*this);
        };
    }

    // Takes no lock: respond calls this inside send, on the thread that called rpc, and the work
    // itself must not call it.
    void later(std::function<void()> work) { threads.emplace_back(std::move(work)); }

    std::string name, requirement, received;
    int connections = 0, invalidations = 0;
    ServiceConnection::ReplyHandler keptReply;
    ServiceConnection::ErrorHandler keptError;
    std::vector<std::thread> threads;

private:
    class Connection final : public ServiceConnection {
    public:
        explicit Connection(FakeService& service) : service_(service) { ++service_.connections; }
        void send(std::string request, ReplyHandler onReply, ErrorHandler onError,
                  std::chrono::steady_clock::time_point) override {
            // Recorded ahead of the identity check, so a refused request is still visible in
            // `received`.
            service_.received = std::move(request);
            // The peer's identity is judged against the requirement before anything is delivered.
            if (service_.requirement != "identifier \"" + service_.identifier_ + "\"") return onError(4102);
            // Runs on rpc's own thread. A handler called directly from respond therefore closes
            // the slot before waitAndTake begins, and the wait ends at once.
            service_.respond_(service_, std::move(onReply), std::move(onError));
        }
        void invalidate() override { ++service_.invalidations; }

    private:
        FakeService& service_;
    };

    Respond respond_;
    std::string identifier_;
};

TEST(Rpc, ReturnsTheServiceReplyExactly) {
    // The empty reply must come back as a reply, not as a timeout. The s suffix keeps the bytes
    // after the NUL, making the last one 10 bytes long instead of 8.
    const std::string replies[] = {R"({"ok":true,"running":false})", "", "not json\0\xff"s};
    for (const auto& reply : replies) {
        FakeService service(
            [&](FakeService& self, auto onReply, auto) { self.later([onReply, reply] { onReply(reply); }); });
        EXPECT_EQ(rpc("{\"action\" : \"logs\"}", service.connector(), 5s), reply);
        EXPECT_EQ(service.received, "{\"action\" : \"logs\"}");
        EXPECT_EQ(service.name, "com.velmorandi.app.4e9d21c07ab83f5e6d10.tun");
        EXPECT_EQ(service.requirement, R"(identifier "com.velmorandi.app.4e9d21c07ab83f5e6d10.tun-helper")");
        EXPECT_EQ(service.connections, 1);
        EXPECT_EQ(service.invalidations, 1);
    }
}

TEST(Rpc, PassesTheRequestBytesUnchanged) {
    const std::string request = "\x00{[\xff \n"s;
    FakeService service([](FakeService&, auto onReply, auto) { onReply("r"); });
    EXPECT_EQ(rpc(request, service.connector(), 5s), "r");
    EXPECT_EQ(service.received, request);
}

TEST(Rpc, ConnectionErrorsBecomeTheCommunicationFailureWithTheirCode) {
    // Zero and negative codes count as failures too: having run the error handler is what decides,
    // not the value.
    for (const int code : {4099, 4097, -1, 0}) {
        FakeService service(
            [code](FakeService& self, auto, auto onError) { self.later([onError, code] { onError(code); }); });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(rpc("{}", service.connector(), 10s), communicationError(std::to_string(code)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "answered without waiting out the wait";
    }
}

TEST(Rpc, AServiceWithAnotherIdentityIsACommunicationFailure) {
    FakeService service([](FakeService&, auto onReply, auto) { onReply(R"({"ok":true})"); }, "com.example.other");
    EXPECT_EQ(rpc("{}", service.connector(), 10s), communicationError("4102"));
}

TEST(Rpc, AConnectorThatFailsIsACommunicationFailure) {
    // Throws before a connection exists, so rpc answers from its catch block with nothing to send
    // or invalidate.
    const ServiceConnector refusing = [](std::string_view, std::string_view) -> std::unique_ptr<ServiceConnection> {
        throw Error("NSCocoaErrorDomain", 4099);
    };
    EXPECT_EQ(rpc("{}", refusing, 10s), communicationError("4099"));
}

TEST(Rpc, ASilentServiceGetsTheTimeoutReplyAfterTheWait) {
    FakeService service([](FakeService&, auto, auto) {});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rpc("{}", service.connector(), 100ms), timeoutReply);
    // Holds because rpc computes its deadline after `started` was taken, on the same steady clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(service.invalidations, 1);
}

TEST(Rpc, HandlersThatRunAfterTheWaitChangeNothing) {
    // The kept handlers share ownership of the result slot, which keeps it alive after rpc
    // returns; by then it is closed, so both stores are dropped.
    FakeService service([](FakeService& self, auto onReply, auto onError) {
        self.keptReply = std::move(onReply);
        self.keptError = std::move(onError);
    });
    EXPECT_EQ(rpc("{}", service.connector(), 10ms), timeoutReply);
    // The reply and the invalidation error arrive after rpc has returned.
    service.keptReply("late");
    service.keptError(4097);
}

TEST(Rpc, TheFirstHandlerDecides) {
    // Both handlers run inside send; the first closes the slot with "first" and the second finds
    // it closed.
    FakeService service([](FakeService&, auto onReply, auto onError) {
        onReply("first");
        onError(4097);
    });
    EXPECT_EQ(rpc("{}", service.connector(), 5s), "first");
}

TEST(Rpc, AReplyRacingTheDeadlineIsEitherReplyNeverAMixture) {
    // A 1 ms sleep against a 1 ms wait lets either side win, and repeating it gives both orders a
    // chance. A partly moved 4096-byte reply would match neither accepted value.
    for (int round = 0; round < 200; ++round) {
        FakeService service([](FakeService& self, auto onReply, auto) {
            self.later([onReply] {
                std::this_thread::sleep_for(1ms);
                onReply(std::string(4096, 'r'));
            });
        });
        const std::string result = rpc("{}", service.connector(), 1ms);
        EXPECT_TRUE(result == timeoutReply || result == std::string(4096, 'r'));
    }
}

}  // namespace
}  // namespace velmorandi
