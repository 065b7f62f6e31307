/*
 * Checks the core digest table against the core file itself, that concurrent callers all get the
 * same table, and the path of the state directory.
 */
#include "common/identities.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

TEST(CorePins, PinTheShippedCoreOnly) {
    const PinTable& pins = corePins();
    ASSERT_EQ(pins.size(), 1u);
    ASSERT_TRUE(pins.contains("ruvo"));
    EXPECT_FALSE(pins.contains("Ruvo"));
    EXPECT_EQ(pins.at("ruvo"), sha256Hex(testing::readFile(RUVO_CORE_PATH)));
}

TEST(CorePins, FirstUseFromManyThreadsBuildsOneTable) {
    // All eight slots exist before a thread starts, so the references stay valid and each thread
    // writes only its own; the joins make the later reads race-free.
    std::vector<const PinTable*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &corePins(); });
    for (auto& thread : threads) thread.join();
    for (const PinTable* table : seen) EXPECT_EQ(table, &corePins());
}

TEST(Identities, StateDirectoryEndsInTheServiceLabel) {
    EXPECT_EQ(serviceStateDirectory(), "/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10.tun");
}

}  // namespace
}  // namespace velmorandi
