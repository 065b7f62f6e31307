/*
 * Runs sim-network on small property lists in a temporary directory and reads the files back to
 * see what each verb changed. SetUp writes the same two files before every test, and the commands
 * reach them through environment variables, so nothing outside the directory has to be prepared.
 * The effects are checked through networksetup and scutil too, which must agree with the files.
 * Within a test the order of commands matters, since each one works on what the last one left.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/formats/property_list.hpp"
#include "platform/testing/testing.hpp"
#include "sim/testing/sandbox.hpp"

namespace velmorandi::sim::testing {
namespace {

namespace fs = std::filesystem;
using velmorandi::testing::readFile;
using velmorandi::testing::TemporaryDirectory;
using velmorandi::testing::writeFile;

// Only Ethernet has a DNS server, so asking for the servers of a name tells which of the two
// services bears it.
constexpr const char* networkPreferences = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>NetworkServices</key>
  <dict>
    <key>3F1A-WIFI</key>
    <dict><key>UserDefinedName</key><string>Wi-Fi</string><key>Interface</key><dict><key>DeviceName</key><string>en0</string></dict></dict>
    <key>77C2-ETHERNET</key>
    <dict><key>UserDefinedName</key><string>Ethernet</string><key>Interface</key><dict><key>DeviceName</key><string>en1</string></dict>
      <key>DNS</key><dict><key>ServerAddresses</key><array><string>192.168.50.1</string></array></dict>
    </dict>
  </dict>
</dict>
</plist>
)";

// Wi-Fi starts out as primary. The router and the link entry are bystanders: sim-network has no
// verb that sets them, so losing either one would show that the store was rebuilt instead of
// edited.
constexpr const char* dynamicStore = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>State:/Network/Global/IPv4</key>
  <dict><key>PrimaryInterface</key><string>en0</string><key>PrimaryService</key><string>3F1A-WIFI</string>
    <key>Router</key><string>192.168.1.1</string></dict>
  <key>State:/Network/Interface/en0/Link</key><dict><key>Active</key><true/></dict>
</dict>
</plist>
)";

// The preferences and the dynamic store in a temporary directory, and the
// commands pointed at them.
class SimNetworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so without root no test meets
        // missing files.
        if (::geteuid() != 0) GTEST_SKIP() << "sim-network is root's";
        writeFile(preferencesFile(), networkPreferences);
        // The store gets a mode narrower than the usual 0644, so that a replacement file created
        // with default permissions would be noticed.
        writeFile(storeFile(), dynamicStore);
        ::chmod(storeFile().c_str(), 0600);
    }

    fs::path preferencesFile() const { return directory / "preferences.plist"; }
    fs::path storeFile() const { return directory / "dynamic-store.plist"; }
    // The state directory moves as well, which keeps the lock and the logs of these runs out of
    // /var/run/sim.
    std::vector<std::string> environment() const {
        return {"SIM_PREFERENCES=" + preferencesFile().string(), "SIM_DYNAMIC_STORE=" + storeFile().string(),
                "SIM_STATE_DIR=" + (directory / "state").string()};
    }
    // The command's name goes first in the argument vector. The vector is taken by value, so the
    // insertion leaves the caller's list alone.
    Output command(std::vector<std::string> arguments, const char* name = "sim-network") const {
        arguments.insert(arguments.begin(), name);
        return simCommand(arguments, environment());
    }
    // Both readers parse the file anew at each call, so an assertion sees what the last command
    // left on the disk.
    Json services() const { return readPropertyList(readFile(preferencesFile())).value()["NetworkServices"]; }
    Json store() const { return readPropertyList(readFile(storeFile())).value(); }

    TemporaryDirectory directory;
};

TEST_F(SimNetworkTest, PrimaryRewritesOnlyTheGlobalState) {
    const Output result = command({"primary", "Ethernet"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    const Json after = store();
    // Comparing the whole object catches a lost router or a stray key as well as a wrong
    // identifier.
    EXPECT_EQ(after["State:/Network/Global/IPv4"],
              Json({{"PrimaryInterface", "en1"}, {"PrimaryService", "77C2-ETHERNET"}, {"Router", "192.168.1.1"}}));
    EXPECT_EQ(after["State:/Network/Interface/en0/Link"], Json({{"Active", true}}));
    struct stat status {};
    ASSERT_EQ(::stat(storeFile().c_str(), &status), 0);
    // The mask drops the file type from st_mode and leaves the permission bits.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "the store keeps its mode";

    // With no store file there is no global entry to edit, so makePrimary starts an empty object;
    // the result holds its two keys and no router.
    fs::remove(storeFile());
    EXPECT_EQ(command({"primary", "Wi-Fi"}).status, 0) << "a Mac that had no network state yet";
    EXPECT_EQ(store(),
              Json({{"State:/Network/Global/IPv4", {{"PrimaryService", "3F1A-WIFI"}, {"PrimaryInterface", "en0"}}}}));
}

// What a user reads of the store, and that it follows sim-network.
TEST_F(SimNetworkTest, ScutilShowsTheDynamicStore) {
    // The text becomes printf's format, which turns each \n into a line end, so it must hold no
    // single quote and no percent sign. The argument after the script is $0 for sh -c, which is
    // how the shell finds the program.
    const auto show = [this](const std::string& commands) {
        return run({"/bin/sh", "-c", "printf '" + commands + "' | \"$0\" scutil", SIM_COMMANDS}, environment());
    };
    // The last show comes after quit and must print nothing; list adds nothing to the expected
    // output either.
    const Output shown = show("show State:/Network/Global/IPv4\\nshow State:/Network/Interface/en0/Link\\n"
                              "show Setup:/Nothing\\nlist\\nquit\\nshow State:/Network/Global/IPv4\\n");
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out,
              "<dictionary> {\n  PrimaryInterface : en0\n  PrimaryService : 3F1A-WIFI\n  Router : 192.168.1.1\n}\n"
              "<dictionary> {\n  Active : TRUE\n}\n"
              "  No such key\n");
    ASSERT_EQ(command({"primary", "Ethernet"}).status, 0);
    EXPECT_NE(show("show State:/Network/Global/IPv4\\n").out.find("PrimaryInterface : en1\n"), std::string::npos);
    // A missing store reads as one without keys, not as a failure.
    fs::remove(storeFile());
    EXPECT_EQ(show("show State:/Network/Global/IPv4\\n").out, "  No such key\n");
}

TEST_F(SimNetworkTest, RenameAndRemoveChangeWhatNetworksetupKnows) {
    EXPECT_EQ(command({"rename", "Wi-Fi", "Home Wi-Fi"}).status, 0);
    // The service keeps its identifier and only its name changes, which is why a rename needs no
    // edit of the dynamic store: the store refers to services by identifier.
    EXPECT_EQ(services()["3F1A-WIFI"]["UserDefinedName"], "Home Wi-Fi");
    EXPECT_EQ(services()["3F1A-WIFI"]["Interface"]["DeviceName"], "en0");
    EXPECT_EQ(command({"-getdnsservers", "Wi-Fi"}, "networksetup").status, 4);
    EXPECT_EQ(command({"-getdnsservers", "Home Wi-Fi"}, "networksetup").status, 0);

    EXPECT_EQ(command({"remove", "Ethernet"}).status, 0);
    EXPECT_FALSE(services().contains("77C2-ETHERNET"));
    // networksetup adds a second line to the refusal; sim-network prints only the first, as the
    // table of refusals below expects.
    EXPECT_EQ(command({"-getdnsservers", "Ethernet"}, "networksetup").out,
              "Ethernet is not a recognized network service.\n** Error: The parameters were not valid.\n");
    EXPECT_EQ(store()["State:/Network/Global/IPv4"]["PrimaryService"], "3F1A-WIFI") << "the store is left alone";
}

// A swap is one write, so nothing ever sees two services of one name; a
// service added back is a new one, as on a Mac, however it is called.
TEST_F(SimNetworkTest, SwapTradesNamesAndAddMakesANewService) {
    EXPECT_EQ(command({"swap", "Wi-Fi", "Ethernet"}).status, 0);
    EXPECT_EQ(services()["3F1A-WIFI"]["UserDefinedName"], "Ethernet");
    EXPECT_EQ(services()["77C2-ETHERNET"]["UserDefinedName"], "Wi-Fi");
    // The DNS servers stay with the identifier: 77C2-ETHERNET is now called Wi-Fi, so its server
    // answers under that name.
    EXPECT_EQ(command({"-getdnsservers", "Wi-Fi"}, "networksetup").out, "192.168.50.1\n");

    // After the swap this removes 77C2-ETHERNET, the service on en1. The one added next has the
    // same name and device, so only the identifier can tell them apart.
    ASSERT_EQ(command({"remove", "Wi-Fi"}).status, 0);
    const Output added = command({"add", "Wi-Fi", "en1"});
    ASSERT_EQ(added.status, 0);
    // An identifier of 36 characters and the line end make 37. The assertion stops the test before
    // substr could take a wrong piece.
    ASSERT_EQ(added.out.size(), 37u) << added.out;
    const std::string identifier = added.out.substr(0, 36);
    EXPECT_NE(identifier, "77C2-ETHERNET");
    EXPECT_EQ(services()[identifier], Json({{"Interface", {{"DeviceName", "en1"}}}, {"UserDefinedName", "Wi-Fi"}}));
    EXPECT_EQ(command({"-getdnsservers", "Wi-Fi"}, "networksetup").out, "There aren't any DNS Servers set on Wi-Fi.\n");
    // The name must now lead to the new identifier, which shows that an added service can be found
    // like the others.
    EXPECT_EQ(command({"primary", "Wi-Fi"}).status, 0);
    EXPECT_EQ(store()["State:/Network/Global/IPv4"]["PrimaryService"], identifier);
}

TEST_F(SimNetworkTest, RefusesWhatItCannotDoAndChangesNothing) {
    // Status 4 is an unknown service, 1 a name already taken, and 64 is EX_USAGE. The "wi-fi" case
    // shows that names are compared with their case. An empty new name has the right number of
    // arguments and is refused inside the verb, whereas a missing one already fails the count in
    // simNetwork.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    } cases[] = {
        {{"primary", "Bluetooth PAN"}, 4, "Bluetooth PAN is not a recognized network service.\n"},
        {{"rename", "wi-fi", "Home"}, 4, "wi-fi is not a recognized network service.\n"},
        {{"remove", "Thunderbolt Bridge"}, 4, "Thunderbolt Bridge is not a recognized network service.\n"},
        {{"rename", "Wi-Fi", "Ethernet"}, 1, ""},
        {{"rename", "Wi-Fi", ""}, 64, ""},
        {{"swap", "Wi-Fi", "Bluetooth PAN"}, 4, "Bluetooth PAN is not a recognized network service.\n"},
        {{"add", "Ethernet", "en2"}, 1, ""},
        {{"add", "", "en2"}, 64, ""},
        {{"add", "Bluetooth PAN"}, 64, ""},
        {{"primary"}, 64, ""},
        {{"primary", "Wi-Fi", "Ethernet"}, 64, ""},
        {{"unplug", "Wi-Fi"}, 64, ""},
        {{}, 64, ""},
    };
    // Both files are compared as raw text after all the cases, so even a rewrite with equal
    // contents but another layout would fail.
    const std::string preferencesBefore = readFile(preferencesFile()), storeBefore = readFile(storeFile());
    for (const auto& c : cases) {
        const Output result = command(c.arguments);
        std::string line;
        for (const auto& argument : c.arguments) line += argument + " ";
        EXPECT_EQ(result.status, c.status) << line;
        // Refusals that go to standard error have an empty expected output here.
        EXPECT_EQ(result.out, c.out) << line;
    }
    // setpriv gives up root and then becomes the command. The arguments are valid and would
    // succeed for root, so the status 77, EX_NOPERM, can only come from the check of the user.
    const Output notRoot = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SIM_COMMANDS,
                                "sim-network", "primary", "Ethernet"},
                               environment());
    EXPECT_EQ(notRoot.status, 77);
    EXPECT_EQ(notRoot.err, "sim-network: must be root to change the network\n");
    EXPECT_EQ(readFile(preferencesFile()), preferencesBefore);
    EXPECT_EQ(readFile(storeFile()), storeBefore);
}

}  // namespace
}  // namespace velmorandi::sim::testing
