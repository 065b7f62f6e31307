/*
 * Lays the two identity files in a temporary directory and checks which one decides the answer.
 * The kernel's file stays valid throughout, while the simulated one is first absent, then good,
 * then replaced by one unusable thing after another.
 */
#include "platform/system/boot_identity.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/limits.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

TEST(BootIdentity, TheSimulatedMacsRecordWinsOverTheKernels) {
    testing::TemporaryDirectory directory;
    const fs::path simulated = directory / "boot-id";
    const fs::path kernel = directory / "kernel-boot-id";
    testing::writeFile(kernel, "5d1c7f3e-0c11-4b7a-9e0e-0a4c2b1f9d33\n");

    EXPECT_EQ(bootIdentity(simulated, kernel), "5d1c7f3e-0c11-4b7a-9e0e-0a4c2b1f9d33") << "no record: the kernel's";
    testing::writeFile(simulated, "a1b2c3\r\n");
    EXPECT_EQ(bootIdentity(simulated, kernel), "a1b2c3") << "the line, without its end";

    // Each entry puts something different at the simulated path; the long one exceeds the limit by
    // a single byte.
    const struct {
        const char* name;
        std::function<void()> lay;
    } unreadable[] = {
        {"empty", [&] { testing::writeFile(simulated, ""); }},
        {"too long", [&] { testing::writeFile(simulated, std::string(maxBootIdentityBytes + 1, 'a')); }},
        {"a directory", [&] { fs::create_directory(simulated); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(simulated.c_str(), 0600), 0); }},
        {"a link to the kernel's", [&] { fs::create_symlink(kernel, simulated); }},
    };
    for (const auto& item : unreadable) {
        SCOPED_TRACE(item.name);
        // Clears the previous case, since a directory, FIFO or link cannot be created over an
        // existing name. A link is removed itself, not the file it points to.
        fs::remove_all(simulated);
        item.lay();
        // With a readable kernel file beside it, only a lookup that refuses to fall back gives an
        // empty string.
        EXPECT_EQ(bootIdentity(simulated, kernel), "") << "unknown, never the kernel's in its place";
    }
}

}  // namespace
}  // namespace velmorandi
