#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/formats/property_list.hpp"
#include "platform/testing/testing.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using velmorandi::testing::readFile;
using velmorandi::testing::TemporaryDirectory;
using velmorandi::testing::writeFile;

// The two services differ on purpose: Wi-Fi has a device but no DNS entry, Ethernet has servers
// and a search domain but no device. The identifiers are also in sorted order, so Wi-Fi is listed
// first whether a reader keeps file order or sorts the keys.
constexpr const char* preferences = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CurrentSet</key><string>/Sets/1</string>
  <key>NetworkServices</key>
  <dict>
    <key>3F1A-WIFI</key>
    <dict><key>UserDefinedName</key><string>Wi-Fi</string><key>Interface</key><dict><key>DeviceName</key><string>en0</string></dict></dict>
    <key>77C2-ETHERNET</key>
    <dict><key>UserDefinedName</key><string>Ethernet</string>
      <key>DNS</key><dict><key>ServerAddresses</key><array><string>192.168.1.1</string></array><key>SearchDomains</key><array><string>lan</string></array></dict>
    </dict>
  </dict>
</dict>
</plist>
)";

// A preferences file in a temporary directory, and the commands pointed at it.
class NetworksetupTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so an edit made by one test never reaches the
    // next.
    void SetUp() override { writeFile(file(), preferences); }

    fs::path file() const { return directory / "preferences.plist"; }
    // The state directory is only named here, not created. It lies beside the preferences file, so
    // a listing of the outer directory can leave it out by one path.
    std::vector<std::string> environment() const {
        return {"SIM_PREFERENCES=" + file().string(), "SIM_STATE_DIR=" + (directory / "state").string()};
    }
    // Takes the list by value, so the command name can go in front without changing the caller's
    // copy, which a test may still need for its expected text.
    Output networksetup(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "networksetup");
        return simCommand(arguments, environment());
    }
    // Parses the file anew on each call, so a result kept from before an edit does not show that
    // edit.
    Json services() const { return readPropertyList(readFile(file())).value()["NetworkServices"]; }

    TemporaryDirectory directory;
};

TEST_F(NetworksetupTest, ReportsTheServersOfAService) {
    // A service without servers answers with a sentence, not with empty output, and still exits 0.
    const struct {
        const char* service;
        const char* out;
    } cases[] = {
        {"Wi-Fi", "There aren't any DNS Servers set on Wi-Fi.\n"},
        {"Ethernet", "192.168.1.1\n"},
    };
    for (const auto& c : cases) {
        const Output result = networksetup({"-getdnsservers", c.service});
        EXPECT_EQ(result.status, 0) << c.service;
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(NetworksetupTest, SetsAndClearsServersKeepingTheRestOfThePreferences) {
    // One IPv4 and one IPv6 address, to show that both are taken and that the order given is the
    // order printed.
    const Output set = networksetup({"-setdnsservers", "Wi-Fi", "1.1.1.1", "2606:4700:4700::1111"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out + set.err, "");
    EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}).out, "1.1.1.1\n2606:4700:4700::1111\n");
    // The edit must leave three neighbours alone: the other entries of the same service, the other
    // service, and the keys at the top level.
    const Json after = services();
    EXPECT_EQ(after["3F1A-WIFI"]["Interface"]["DeviceName"], "en0");
    EXPECT_EQ(after["77C2-ETHERNET"]["DNS"]["ServerAddresses"], Json::array({"192.168.1.1"}));
    EXPECT_EQ(readPropertyList(readFile(file())).value()["CurrentSet"], "/Sets/1");

    // The word Empty stands in the place of the addresses and clears the list.
    const Output cleared = networksetup({"-setdnsservers", "Ethernet", "Empty"});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(networksetup({"-getdnsservers", "Ethernet"}).out, "There aren't any DNS Servers set on Ethernet.\n");
    // Comparing the whole dictionary shows that ServerAddresses is gone rather than left as an
    // empty array, and that the search domain outlives it.
    EXPECT_EQ(services()["77C2-ETHERNET"]["DNS"], Json({{"SearchDomains", Json::array({"lan"})}}));

    struct stat status {};
    ASSERT_EQ(::stat(file().c_str(), &status), 0);
    // The mask drops the file type, which st_mode holds as well. An atomic replacement puts a new
    // file at the path, so the mode has to be carried over to it.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(directory.path()))
        if (entry.path() != directory / "state") beside.push_back(entry.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"preferences.plist"}) << "no temporary file left behind";
}

TEST_F(NetworksetupTest, ListsTheServicesWithTheirDevices) {
    const Output listed = networksetup({"-listnetworkserviceorder"});
    EXPECT_EQ(listed.status, 0);
    // Neither service has a Hardware key, so both ports are empty; Ethernet has no Interface
    // either, so its device is empty too, yet it keeps its number.
    EXPECT_EQ(listed.out,
              "An asterisk (*) denotes that a network service is disabled.\n"
              "(1) Wi-Fi\n(Hardware Port: , Device: en0)\n\n"
              "(2) Ethernet\n(Hardware Port: , Device: )\n\n");

    // Replacing zero characters inserts the new key in front of DeviceName. The offset found in
    // one temporary string holds for the other, as both have the same text. AirPort in the file is
    // then printed as Wi-Fi.
    writeFile(file(), std::string(preferences).replace(std::string(preferences).find("<key>DeviceName</key>"), 0,
                                                       "<key>Hardware</key><string>AirPort</string>"));
    EXPECT_THAT(networksetup({"-listnetworkserviceorder"}).out, HasSubstr("(Hardware Port: Wi-Fi, Device: en0)"));

    // Without a file there are no services, which leaves the heading alone and is not reported as
    // an error on standard output.
    fs::remove(file());
    EXPECT_EQ(networksetup({"-listnetworkserviceorder"}).out,
              "An asterisk (*) denotes that a network service is disabled.\n");
}

TEST_F(NetworksetupTest, RefusesAnUnknownServiceOrMissingPreferences) {
    const std::string before = readFile(file());
    // Names must match exactly: wi-fi is refused although Wi-Fi exists. Each list has the service
    // at index 1, from where the expected message takes it.
    for (const auto& arguments : {std::vector<std::string>{"-getdnsservers", "Bluetooth PAN"},
                                  std::vector<std::string>{"-setdnsservers", "Bluetooth PAN", "1.1.1.1"},
                                  std::vector<std::string>{"-setdnsservers", "wi-fi", "Empty"}}) {
        const Output result = networksetup(arguments);
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out,
                  arguments[1] + " is not a recognized network service.\n** Error: The parameters were not valid.\n");
    }
    // Comparing the bytes also catches a refused command that writes the same preferences back in
    // another layout.
    EXPECT_EQ(readFile(file()), before);

    fs::remove(file());
    EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}).status, 4);
    EXPECT_EQ(networksetup({"-setdnsservers", "Wi-Fi"}).status, 4);
}

TEST_F(NetworksetupTest, CrashHookKillsTheCallerAfterTheChange) {
    // The shell receives the executable's path as $0, the argument after the script, so the path
    // needs no quoting inside the script text.
    const std::string script = "\"$0\" networksetup -setdnsservers Wi-Fi 9.9.9.9; echo survived";
    // The local variable hides the method of the same name from its own declaration onwards, hence
    // this->.
    auto environment = this->environment();
    environment.push_back("SIM_CRASH=networksetup/setdnsservers:1:after");
    const Output shell = run({"/bin/sh", "-c", script, SIM_COMMANDS}, environment);
    // SIGKILL is 9, so 137 is expected. Had only the command died, the shell would have gone on to
    // print survived.
    EXPECT_EQ(shell.status, 128 + SIGKILL);
    EXPECT_EQ(shell.out, "");
    // The hook strikes after the change, so the new server must already be in the file.
    EXPECT_EQ(networksetup({"-getdnsservers", "Wi-Fi"}).out, "9.9.9.9\n");
}

TEST_F(NetworksetupTest, CacheFlushesAreRecorded) {
    EXPECT_EQ(simCommand({"dscacheutil", "-flushcache"}, environment()).status, 0);
    EXPECT_EQ(simCommand({"killall", "-HUP", "mDNSResponder"}, environment()).status, 0);
    // The whole log is compared before the refused killall below, so it holds just these two
    // commands in the order they ran.
    EXPECT_EQ(readFile(directory / "state" / "commands.log"), "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n");
    EXPECT_EQ(simCommand({"killall", "-HUP", "configd"}, environment()).status, 1);
}

TEST_F(NetworksetupTest, RunsAreTracedWhileTheTraceExists) {
    const fs::path trace = directory / "state" / "runs.log";
    EXPECT_EQ(simCommand({"dscacheutil", "-flushcache"}, environment()).status, 0);
    EXPECT_FALSE(fs::exists(trace)) << "no trace is begun by a command";

    // An empty file at this path is what turns tracing on.
    writeFile(trace, "");
    EXPECT_EQ(simCommand({"killall", "-HUP", "configd"}, environment()).status, 1);
    EXPECT_EQ(simCommand({"networksetup", "-getdnsservers", "Wi-Fi"}, environment()).status, 0);
    std::istringstream lines(readFile(trace));
    // Each trace line holds start, end, parent process and then this text, which begins with the
    // exit status: 1 for the refused killall, 0 for the query.
    const std::string texts[] = {"1 killall -HUP configd", "0 networksetup -getdnsservers Wi-Fi"};
    long previousEnd = 0;
    for (const auto& text : texts) {
        long began = 0, ended = 0;
        pid_t parent = 0;
        std::string rest;
        // Extraction stops right after the parent's number, so the rest of the line still begins
        // with a space.
        ASSERT_TRUE(lines >> began >> ended >> parent && std::getline(lines, rest)) << text;
        EXPECT_EQ(rest, " " + text);
        EXPECT_EQ(parent, ::getpid()) << text;
        // Equal times are allowed, since a short run may begin and end within one tick of the
        // clock.
        EXPECT_LE(previousEnd, began) << text;
        EXPECT_LE(began, ended) << text;
        previousEnd = ended;
    }
    std::string more;
    // A third line would mean that the run before the trace existed was recorded as well.
    EXPECT_FALSE(std::getline(lines, more)) << more;
}

TEST(Stat, PrintsTheOwnerOfTheItemItself) {
    const TemporaryDirectory directory;
    writeFile(directory / "file", "x");
    fs::create_symlink("/", directory / "link");
    // Only a root that owns every user id can give the link away.
    const bool root = ::lchown((directory / "link").c_str(), 501, 20) == 0;
    const Output owner = simCommand({"stat", "-f", "%u", (directory / "file").string()});
    EXPECT_EQ(owner.status, 0);
    EXPECT_EQ(owner.out, std::to_string(::geteuid()) + "\n");
    // The link points at the root directory, so a stat that followed it would print that
    // directory's owner instead of 501.
    if (root) {
        EXPECT_EQ(simCommand({"stat", "-f", "%u", (directory / "link").string()}).out, "501\n");
    }

    const Output missing = simCommand({"stat", "-f", "%u", (directory / "none").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
}

// Copies of the commands' own executable, signed or not as the case asks.
TEST(Codesign, VerifiesTheEmbeddedInformationPropertyList) {
    if (::access("/usr/bin/objcopy", X_OK) != 0) GTEST_SKIP() << "objcopy is not installed";
    const TemporaryDirectory directory;
    const auto plist = [](const std::string& body) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
    };
    // Only a string CFBundleIdentifier in the embedded list counts as signed; no section, no such
    // key, the integer 7 and plain text all count as unsigned.
    const struct {
        const char* name;
        std::optional<std::string> section;
        bool isSigned;
    } cases[] = {
        {"signed", plist("<key>CFBundleIdentifier</key><string>com.example.tool</string>"), true},
        {"unsigned", std::nullopt, false},
        {"no-identifier", plist("<key>CFBundleName</key><string>tool</string>"), false},
        {"number-identifier", plist("<key>CFBundleIdentifier</key><integer>7</integer>"), false},
        {"not-a-plist", std::string("CFBundleIdentifier"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto executable = directory / c.name;
        // objcopy with a single file name rewrites that file in place, so each case works on its
        // own copy and leaves the shared executable as it was.
        fs::copy_file(SIM_COMMANDS, executable);
        if (c.section) {
            const auto sectionFile = directory / (std::string(c.name) + ".plist");
            writeFile(sectionFile, *c.section);
            ASSERT_EQ(
                run({"/usr/bin/objcopy", "--add-section", "__info_plist=" + sectionFile.string(), executable.string()})
                    .status,
                0);
        }
        const Output verified = simCommand({"codesign", "--verify", "--strict", executable.string()});
        EXPECT_EQ(verified.status, c.isSigned ? 0 : 1);
        EXPECT_EQ(verified.err, c.isSigned ? "" : executable.string() + ": code object is not signed at all\n");
    }
    EXPECT_EQ(simCommand({"codesign", "--verify", "--strict", (directory / "absent").string()}).status, 1);
}

}  // namespace
}  // namespace velmorandi::sim::testing
