#include "tunctl/rpc.hpp"

#include <condition_variable>
#include <mutex>

#include "common/envelope.hpp"
#include "common/identities.hpp"
#include "platform/error_texts.hpp"

namespace velmorandi {
namespace {

std::string communicationFailure(int code) {
    return failureReply(Error(communicationFailed.filled(std::to_string(code)), 1));
}

// Shared by the waiting caller and both handlers, each holding it, so a
// handler that runs late never touches freed memory. The first handler to
// store closes the slot; so does the caller when its wait ends, after which
// no store reaches the result.
class ResultSlot {
public:
    explicit ResultSlot(std::string initial) : result_(std::move(initial)) {}

    void store(std::string reply) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return;
            result_ = std::move(reply);
            closed_ = true;
        }
        stored_.notify_one();
    }

    std::string waitAndTake(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        stored_.wait_until(lock, deadline, [this] { return closed_; });
        closed_ = true;
        return std::move(result_);
    }

private:
    std::mutex mutex_;
    std::condition_variable stored_;
    std::string result_;
    bool closed_ = false;
};

}  // namespace

std::string serviceRequirement() {
    return "identifier \"" + std::string(serviceHelperID) + "\"";
}

std::string rpc(std::string_view request, const ServiceConnector& connect, std::chrono::milliseconds wait) {
    const auto slot = std::make_shared<ResultSlot>(failureReply(Error(replyTimedOut, 1)));
    std::unique_ptr<ServiceConnection> connection;
    try {
        connection = connect(serviceLabel, serviceRequirement());
    } catch (const Error& error) {
        return communicationFailure(error.code);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    connection->send(
        std::string(request), [slot](std::string reply) { slot->store(std::move(reply)); },
        [slot](int code) { slot->store(communicationFailure(code)); }, deadline);
    std::string result = slot->waitAndTake(deadline);
    connection->invalidate();
    return result;
}

}  // namespace velmorandi
