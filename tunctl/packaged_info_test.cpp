#include "tunctl/packaged_info.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Holds a name beyond ASCII and a version stored as an integer, so both the text encoding and the
// type of a value can be checked.
constexpr const char* xmlInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleDisplayName</key>
	<string>Velmorandi Ünï</string>
	<key>CFBundleVersion</key>
	<integer>7</integer>
</dict>
</plist>
)";

// {"CFBundleName": "Binär"} in the binary form, the name stored as UTF-16.
const std::string binaryInfo =
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x5c\x43\x46\x42\x75\x6e\x64\x6c\x65\x4e\x61\x6d\x65\x65\x00"
    "\x42\x00\x69\x00\x6e\x00\xe4\x00\x72\x08\x0b\x18\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00"
    "\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x23"s;

// An application bundle X with the tool at X/Contents/MacOS/velmorandi-tunctl.
class PackagedInfo : public ::testing::Test {
protected:
    // Creates the directories but no Info.plist, so a test starts with the file missing.
    PackagedInfo() { fs::create_directories(bundle / "Contents/MacOS"); }

    testing::TemporaryDirectory directory;
    const fs::path bundle = directory / "Velmorandi.app";
    const fs::path tool = bundle / "Contents/MacOS/velmorandi-tunctl";
    const fs::path info = bundle / "Contents/Info.plist";
};

// Runs the test from another current directory, and returns to the first.
class WorkingDirectory {
public:
    // The old directory is saved in the initialiser, before the body changes it; the other way
    // round the destructor would return to the new one.
    explicit WorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
    // A copy would restore the directory a second time, at a moment of its own.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    // Runs on every way out of the test, an early return from a failed assertion included, so
    // later tests start where they expect to.
    ~WorkingDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

TEST_F(PackagedInfo, ContentsDirectoryIsTwoComponentsAboveTheTool) {
    // A local of the test body, so the old directory is restored before the fixture and its
    // temporary directory are destroyed.
    const WorkingDirectory macOS(bundle / "Contents/MacOS");
    const fs::path contents = bundle / "Contents";
    // For ../../Contents/MacOS/velmorandi-tunctl the current directory goes in front and two names
    // come off the end, which leaves both ".." in the middle. For MacOS/link/../velmorandi-tunctl
    // the first removal leaves link/.., and the second adds a step to give link/../.. instead of
    // going back to MacOS. A slash at the end makes an empty segment, which is dropped and does
    // not use up a removal.
    const struct {
        fs::path tool;
        fs::path contents;
    } cases[] = {
        {tool, contents},
        {"/A.app/Contents/MacOS/velmorandi-tunctl/", "/A.app/Contents"},
        {"./velmorandi-tunctl", contents},
        {"velmorandi-tunctl", contents},
        {"../../Contents/MacOS/velmorandi-tunctl", bundle / "Contents/MacOS/../../Contents"},
        {"/Applications/X.app/Contents/MacOS/./velmorandi-tunctl", "/Applications/X.app/Contents"},
        {"/Applications/X.app/./Contents/./MacOS/././velmorandi-tunctl", "/Applications/X.app/Contents"},
        {"/Applications/X.app/Contents//MacOS/velmorandi-tunctl", "/Applications/X.app/Contents"},
        {"/Applications/X.app/Contents/MacOS//velmorandi-tunctl", "/Applications/X.app/Contents"},
        // A ".." may cross a link, so it counts as a component like any other.
        {"/Applications/X.app/Contents/MacOS/../MacOS/velmorandi-tunctl", "/Applications/X.app/Contents/MacOS/.."},
        // Removing a last ".." takes one more step up, not one back.
        {"/Applications/X.app/Contents/MacOS/link/../velmorandi-tunctl",
         "/Applications/X.app/Contents/MacOS/link/../.."},
        {"/X/Contents/MacOS/sub/../velmorandi-tunctl", "/X/Contents/MacOS/sub/../.."},
        {"/X/Contents/MacOS/a/../b/../velmorandi-tunctl", "/X/Contents/MacOS/a/../b/../.."},
        {"/X/Contents/MacOS/a/b/../../velmorandi-tunctl", "/X/Contents/MacOS/a/b/../../.."},
    };
    // Compared as strings, because path equality treats a doubled slash like a single one and
    // would miss it.
    for (const auto& c : cases) EXPECT_EQ(contentsDirectory(c.tool).string(), c.contents.string()) << c.tool;
}

TEST_F(PackagedInfo, FindsTheBundleOfAToolStartedFromItsOwnDirectory) {
    testing::writeFile(info, xmlInfo);
    const WorkingDirectory macOS(bundle / "Contents/MacOS");
    // Without the current directory in front, the path would have a single name and no bundle
    // above it.
    EXPECT_EQ(packagedInfo("./velmorandi-tunctl").value("CFBundleDisplayName", ""), "Velmorandi Ünï");
}

TEST_F(PackagedInfo, ReadsTheXMLForm) {
    testing::writeFile(info, xmlInfo);
    const Json read = packagedInfo(tool);
    EXPECT_EQ(read["CFBundleDisplayName"], "Velmorandi Ünï");
    // Compared with a number, so a version turned into text would fail.
    EXPECT_EQ(read["CFBundleVersion"], 7);
}

TEST_F(PackagedInfo, ReadsTheBinaryForm) {
    testing::writeFile(info, binaryInfo);
    EXPECT_EQ(packagedInfo(tool), (Json{{"CFBundleName", "Binär"}}));
}

TEST_F(PackagedInfo, IsEmptyWhenThereIsNoUsableDictionary) {
    EXPECT_EQ(packagedInfo(tool), Json::object()) << "missing";
    // An empty file, text in another format, a well-formed list whose top is an array, and the
    // binary form cut off after 20 bytes.
    const std::string unusable[] = {
        "",
        "{\"CFBundleName\": \"json\"}",
        R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)",
        binaryInfo.substr(0, 20),
    };
    for (const auto& bytes : unusable) {
        testing::writeFile(info, bytes);
        EXPECT_EQ(packagedInfo(tool), Json::object()) << bytes;
    }
    // The file has to go first, since a directory cannot be created under a name that is taken.
    // The path then exists but cannot be read as a property list.
    fs::remove(info);
    fs::create_directory(info);
    EXPECT_EQ(packagedInfo(tool), Json::object()) << "a directory";
}

TEST_F(PackagedInfo, ReadsTheFileAnewOnEveryCall) {
    testing::writeFile(info, xmlInfo);
    EXPECT_FALSE(packagedInfo(tool).empty());
    // The same path now holds other bytes in the other form, so a result kept from the first call
    // would show up as the old name.
    testing::writeFile(info, binaryInfo);
    EXPECT_EQ(packagedInfo(tool), (Json{{"CFBundleName", "Binär"}}));
}

}  // namespace
}  // namespace velmorandi
