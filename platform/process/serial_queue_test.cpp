#include "platform/process/serial_queue.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

namespace velmorandi {
namespace {

using namespace std::chrono_literals;

// A queue held up by a first item until release(), so that the test lays out
// what waits behind it before anything else runs.
class HeldQueue {
public:
    HeldQueue() {
        queue.async([this] {
            holding.set_value();
            released.get_future().wait();
        });
    }
    ~HeldQueue() { release(); }

    void release() {
        std::call_once(once, [this] { released.set_value(); });
    }
    // Posts an item that notes `name` in the order items run.
    void post(SerialQueue::Lane lane, std::string name) {
        queue.async(lane, [this, name] {
            const std::lock_guard lock(mutex);
            ran.push_back(name);
        });
    }
    // What ran, once `count` items have (or two seconds have passed).
    std::vector<std::string> order(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            {
                const std::lock_guard lock(mutex);
                if (ran.size() >= count || std::chrono::steady_clock::now() > deadline) return ran;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    std::promise<void> holding;  // set once the queue runs the item that holds it
    std::promise<void> released;
    std::once_flag once;
    std::mutex mutex;
    std::vector<std::string> ran;
    SerialQueue queue{"test.queue"};  // last: it goes first
};

TEST(SerialQueue, LanesTakeTurnsAndEachKeepsItsOrder) {
    HeldQueue held;
    for (int i = 1; i <= 4; ++i) held.post(502, "flood " + std::to_string(i));
    held.post(501, "owner 1");
    held.post(501, "owner 2");
    held.post(503, "other 1");
    held.release();
    EXPECT_EQ(held.order(7),
              (std::vector<std::string>{"flood 1", "owner 1", "other 1", "flood 2", "owner 2", "flood 3", "flood 4"}));
}

TEST(SerialQueue, ALaneThatEmptiedWaitsBehindTheOthersWhenItComesBack) {
    HeldQueue held;
    held.post(502, "flood 1");
    held.post(502, "flood 2");
    held.post(501, "owner 1");
    held.release();
    held.order(3);
    {
        const std::lock_guard lock(held.mutex);
        held.ran.clear();
    }
    // Everything ran: the turns begin anew, in the order lanes post again.
    std::promise<void> again;
    held.queue.async([&] { again.get_future().wait(); });
    held.post(501, "owner 2");
    held.post(502, "flood 3");
    held.post(502, "flood 4");
    held.post(501, "owner 3");
    again.set_value();
    EXPECT_EQ(held.order(4), (std::vector<std::string>{"owner 2", "flood 3", "owner 3", "flood 4"}));
}

TEST(SerialQueue, FinishRunsNextDropsTheRestAndEndsTheQueue) {
    HeldQueue held;
    for (int i = 1; i <= 3; ++i) held.post(502, "waiting " + std::to_string(i));
    // A waiter whose item is dropped is not left waiting.
    auto dropped = std::async(std::launch::async, [&] { held.queue.sync([] { FAIL() << "a dropped item ran"; }); });
    std::this_thread::sleep_for(20ms);
    auto finished = std::async(std::launch::async, [&] {
        held.queue.finish([&] {
            const std::lock_guard lock(held.mutex);
            held.ran.push_back("last");
        });
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dropped.wait_for(2s), std::future_status::ready) << "the dropped item let its waiter go";
    held.post(501, "after the last");
    held.release();
    EXPECT_EQ(finished.wait_for(2s), std::future_status::ready);
    held.post(501, "posted once finished");
    std::this_thread::sleep_for(20ms);
    const std::lock_guard lock(held.mutex);
    EXPECT_EQ(held.ran, std::vector<std::string>{"last"}) << "nothing waiting, nothing later";
}

TEST(SerialQueue, ATickTakesItsTurnAmongTheLanes) {
    HeldQueue held;
    std::promise<void> ticked;
    std::once_flag once;
    // A tick that came due before the holding item began would be in line
    // ahead of the flood, whose lane has no item yet.
    held.holding.get_future().wait();
    held.queue.scheduleRepeating(0ms, 1h, [&] {
        std::call_once(once, [&] { ticked.set_value(); });
        const std::lock_guard lock(held.mutex);
        held.ran.push_back("tick");
    });
    for (int i = 1; i <= 3; ++i) held.post(502, "flood " + std::to_string(i));
    std::this_thread::sleep_for(20ms);
    held.release();
    ticked.get_future().wait();
    const auto order = held.order(4);
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[1], "tick") << "one flood item, then the tick's turn";
}

}  // namespace
}  // namespace velmorandi
