#include "common/policy/validate_native_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

// A home folder in a temporary directory, with the expected state directory
// of a user below it.
class NativeStateTest : public ::testing::Test {
protected:
    NativeStateTest()
        : home(directory / "Users" / "mara"),
          expected(home / "Library" / "Application Support" / "velmorandi" / "tidewalk") {}

    static Json tidewalkProxy(Json settings) {
        return {{"name", "home"}, {"type", "tidewalk"}, {"tidewalk", std::move(settings)}};
    }

    Json configWith(Json proxies) const { return {{"proxies", std::move(proxies)}}; }

    Json validConfig() const { return configWith({tidewalkProxy({{"state_dir", expected.string()}})}); }

    std::string refusal(const Json& config) const {
        try {
            validateNativeState(config, expected.string());
        } catch (const Error& error) {
            return error.text + " (" + std::to_string(error.code) + ")";
        }
        return "accepted";
    }

    testing::TemporaryDirectory directory;
    fs::path home;
    fs::path expected;
};

const std::string invalidDir = "Invalid TideWalk device state directory (3)";
const std::string linkedDir = "Linked device state directory (3)";

TEST_F(NativeStateTest, ExaminesTidewalkProxiesOnly) {
    EXPECT_EQ(refusal(Json::object()), "accepted");
    EXPECT_EQ(refusal({{"proxies", {{"type", "tidewalk"}}}}), "accepted") << "proxies not an array";
    EXPECT_EQ(refusal(configWith({{{"type", "vmess"}}, {{"type", "TideWalk"}}, {{"type", 1}}, 7, "x"})), "accepted");
    EXPECT_EQ(refusal(validConfig()), "accepted") << "a directory that does not exist yet";
    fs::create_directories(expected);
    EXPECT_EQ(refusal(validConfig()), "accepted");
    EXPECT_EQ(refusal(configWith({1, "tidewalk", tidewalkProxy({{"state_dir", expected.string()}}),
                                  tidewalkProxy({{"state_dir", "/elsewhere"}})})),
              invalidDir)
        << "every tidewalk proxy in a mixed array is examined";
}

TEST_F(NativeStateTest, StateDirectoryMustBeTheExpectedOne) {
    const std::vector<std::pair<const char*, Json>> cases = {
        {"no tidewalk object", configWith({{{"type", "tidewalk"}}})},
        {"tidewalk not an object", configWith({tidewalkProxy("dir")})},
        {"no state_dir", configWith({tidewalkProxy(Json::object())})},
        {"numeric state_dir", configWith({tidewalkProxy({{"state_dir", 1}})})},
        {"trailing slash", configWith({tidewalkProxy({{"state_dir", expected.string() + "/"}})})},
        {"relative part", configWith({tidewalkProxy({{"state_dir", (home / "." / "Library").string()}})})},
        {"another user", configWith({tidewalkProxy({{"state_dir", "/Users/other/Library"}})})},
    };
    for (const auto& [name, config] : cases) EXPECT_EQ(refusal(config), invalidDir) << name;
}

TEST_F(NativeStateTest, RefusesALinkAtEveryLevel) {
    // From the state directory itself up to the temporary directory.
    std::vector<fs::path> levels;
    for (fs::path level = expected; level != directory.path(); level = level.parent_path()) levels.push_back(level);
    levels.push_back(directory.path());

    for (const fs::path& level : levels) {
        SCOPED_TRACE(level.string());
        testing::TemporaryDirectory scratch;
        const fs::path real = scratch / "real";
        if (level == directory.path()) {
            // Replace the whole tree by a link: expected then runs through it.
            fs::create_directories(real / fs::relative(expected, directory.path()));
            const fs::path moved = directory.path().string() + ".moved";
            fs::rename(directory.path(), moved);
            fs::create_directory_symlink(real, directory.path());
            EXPECT_EQ(refusal(validConfig()), linkedDir);
            fs::remove(directory.path());
            fs::rename(moved, directory.path());
            continue;
        }
        fs::remove_all(directory / "Users");
        fs::create_directories(level.parent_path());
        fs::create_directories(real);
        fs::create_directory_symlink(real, level);
        EXPECT_EQ(refusal(validConfig()), linkedDir);
    }
}

TEST_F(NativeStateTest, ADanglingLinkIsStillALink) {
    fs::create_directories(expected.parent_path());
    fs::create_directory_symlink(directory / "nowhere", expected);
    EXPECT_EQ(refusal(validConfig()), linkedDir);
}

}  // namespace
}  // namespace velmorandi
