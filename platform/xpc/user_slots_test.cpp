/*
 * Exercises the slot pool's limits with real waiting: the bound per user, the slot kept for an
 * owner, and the two conditions a waiter has to poll for. Short deadlines are used where a refusal
 * is expected, long ones where a waiter should succeed or be stopped well before time runs out.
 */
#include "platform/xpc/user_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velmorandi {
namespace {

using namespace std::chrono_literals;

// Long enough for a refused acquire to go round its wait loop, short enough to keep the refusals
// quick.
std::chrono::steady_clock::time_point shortly() {
    return std::chrono::steady_clock::now() + 50ms;
}

TEST(UserSlots, OneUserWaitsForTheirOwnSlotsOnly) {
    UserSlots slots(2);
    UserSlots::Slot first = slots.acquire(502, shortly()).slot;
    UserSlots::Slot second = slots.acquire(502, shortly()).slot;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(slots.acquire(502, shortly()).shortage, UserSlots::Shortage::user) << "both of 502's slots are held";
    EXPECT_TRUE(slots.acquire(501, shortly()).slot) << "another user's slots are free";
    auto waiting = std::async(std::launch::async,
                              [&] { return bool(slots.acquire(502, std::chrono::steady_clock::now() + 2s).slot); });
    // Gives the other thread time to start waiting before the slot is freed.
    std::this_thread::sleep_for(20ms);
    // Assigning an empty slot releases the one held, which brings 502 down from two to one.
    first = UserSlots::Slot();
    EXPECT_TRUE(waiting.get()) << "a slot given back goes to the user who waits";
}

// Three slots in all, one a user, one of them kept for the owner when
// there is one: who of the users in `holders` (in order) gets one.
TEST(UserSlots, OneOfAllTheSlotsIsKeptForTheOwner) {
    constexpr std::optional<uid_t> nobody;
    struct Case {
        const char* name;
        std::optional<uid_t> owner;
        std::vector<uid_t> holders;
        std::vector<UserSlots::Shortage> expected;
    };
    using enum UserSlots::Shortage;
    // In the first case 504 is refused with only two of three slots held, since the last is 501's.
    // In the second 501 already holds hers, so 502 and 503 fill the rest and 504 finds all three
    // taken. The third reports user because that bound is tested first.
    const Case cases[] = {
        {"others leave the owner's slot free", 501, {502, 503, 504, 501}, {none, none, everyone, none}},
        {"the owner first: the others still get two", 501, {501, 502, 503, 504}, {none, none, none, everyone}},
        {"the owner's own bound stays one", 501, {501, 501}, {none, user}},
        {"nobody owns it: every slot to whoever comes", nobody, {502, 503, 504, 505}, {none, none, none, everyone}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        UserSlots slots(1, 3, [owner = test.owner] { return owner; });
        std::vector<UserSlots::Slot> held;
        for (std::size_t i = 0; i < test.holders.size(); ++i) {
            auto acquired = slots.acquire(test.holders[i], shortly());
            EXPECT_EQ(acquired.shortage, test.expected[i]) << "uid " << test.holders[i];
            EXPECT_EQ(bool(acquired.slot), test.expected[i] == none);
            // Keeps the slot taken for the rest of the case; otherwise it would be given back at
            // the end of each turn.
            held.push_back(std::move(acquired.slot));
        }
    }
}

// Neither change is notified to the pool, so both waits end only because the waiter looks again at
// short intervals.
TEST(UserSlots, AWaiterSeesTheOwnerGoAndItsConnectionClose) {
    std::atomic<bool> owned = true;
    UserSlots slots(1, 2, [&]() -> std::optional<uid_t> {
        if (owned) return 501;
        return std::nullopt;
    });
    // With two slots and 501 as owner, this one is all the others may hold, so 503 has to wait.
    const UserSlots::Slot held = slots.acquire(502, shortly()).slot;
    ASSERT_TRUE(held);
    auto waiting = std::async(std::launch::async, [&] { return slots.acquire(503, std::chrono::steady_clock::now() + 5s); });
    std::this_thread::sleep_for(50ms);
    owned = false;
    const auto started = std::chrono::steady_clock::now();
    const auto second = waiting.get();
    EXPECT_TRUE(second.slot) << "once nobody owns the service, the kept slot is open to whoever comes";
    // The bound lies far below the 5 s deadline, so a waiter that merely slept until its deadline
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    // 502 and 503 now hold both slots, and both stay in scope, so 504 can only wait until its
    // callback says to stop.
    std::atomic<bool> closed = false;
    auto abandoned = std::async(std::launch::async, [&] {
        return slots.acquire(504, std::chrono::steady_clock::now() + 5s, [&] { return closed.load(); });
    });
    std::this_thread::sleep_for(50ms);
    closed = true;
    const auto closedAt = std::chrono::steady_clock::now();
    const auto result = abandoned.get();
    EXPECT_FALSE(result.slot);
    EXPECT_EQ(result.shortage, UserSlots::Shortage::abandoned) << "the wait ends with its connection";
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1s);
}

}  // namespace
}  // namespace velmorandi
