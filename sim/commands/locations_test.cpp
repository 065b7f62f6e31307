/*
 * Exercises the simulated networksetup, scselect and sim-network commands on network locations,
 * judging them by exit status, output and the two property lists they work on. Each test starts
 * from a preferences file and a dynamic store written into its own temporary directory, and the
 * commands find both through environment variables. After a command the test reads the files again
 * from disk, so it compares what was really written. Later steps of a test often build on the
 * location an earlier step switched to, so their order matters.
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

// Three locations. Office is current; Home has a "Wi-Fi" of its own, listed
// first among the services, and a disabled bridge; Travel has no service.
constexpr const char* locationPreferences = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CurrentSet</key><string>/Sets/OFFICE-SET</string>
  <key>NetworkServices</key>
  <dict>
    <key>B1-HOME-WIFI</key>
    <dict><key>Interface</key><dict><key>DeviceName</key><string>en0</string><key>Hardware</key><string>AirPort</string></dict>
      <key>UserDefinedName</key><string>Wi-Fi</string>
      <key>DNS</key><dict><key>ServerAddresses</key><array><string>192.168.1.1</string></array></dict></dict>
    <key>A1-OFFICE-WIFI</key>
    <dict><key>Interface</key><dict><key>DeviceName</key><string>en0</string><key>Hardware</key><string>AirPort</string></dict>
      <key>UserDefinedName</key><string>Wi-Fi</string>
      <key>DNS</key><dict><key>ServerAddresses</key><array><string>10.0.0.53</string></array></dict></dict>
    <key>A2-OFFICE-ETHERNET</key>
    <dict><key>Interface</key><dict><key>DeviceName</key><string>en1</string><key>Hardware</key><string>Ethernet</string></dict>
      <key>UserDefinedName</key><string>Ethernet</string></dict>
    <key>B2-HOME-BRIDGE</key>
    <dict><key>Interface</key><dict><key>DeviceName</key><string>bridge0</string></dict>
      <key>UserDefinedName</key><string>Thunderbolt Bridge</string><key>__INACTIVE__</key><integer>1</integer></dict>
  </dict>
  <key>Sets</key>
  <dict>
    <key>OFFICE-SET</key>
    <dict><key>Network</key><dict><key>Service</key><dict>
        <key>A1-OFFICE-WIFI</key><dict><key>__LINK__</key><string>/NetworkServices/A1-OFFICE-WIFI</string></dict>
        <key>A2-OFFICE-ETHERNET</key><dict><key>__LINK__</key><string>/NetworkServices/A2-OFFICE-ETHERNET</string></dict>
      </dict></dict>
      <key>UserDefinedName</key><string>Office</string></dict>
    <key>HOME-SET</key>
    <dict><key>Network</key><dict><key>Service</key><dict>
        <key>B1-HOME-WIFI</key><dict><key>__LINK__</key><string>/NetworkServices/B1-HOME-WIFI</string></dict>
        <key>B2-HOME-BRIDGE</key><dict><key>__LINK__</key><string>/NetworkServices/B2-HOME-BRIDGE</string></dict>
      </dict></dict>
      <key>UserDefinedName</key><string>Home</string></dict>
    <key>TRAVEL-SET</key>
    <dict><key>UserDefinedName</key><string>Travel</string></dict>
  </dict>
</dict>
</plist>
)";

// One location: no "Sets" at all.
constexpr const char* singleLocationPreferences = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>NetworkServices</key>
  <dict>
    <key>W-WIFI</key>
    <dict><key>Interface</key><dict><key>DeviceName</key><string>en0</string></dict><key>UserDefinedName</key><string>Wi-Fi</string></dict>
    <key>E-ETHERNET</key>
    <dict><key>Interface</key><dict><key>DeviceName</key><string>en1</string></dict><key>UserDefinedName</key><string>Ethernet</string>
      <key>DNS</key><dict><key>ServerAddresses</key><array><string>192.168.50.1</string></array></dict></dict>
  </dict>
</dict>
</plist>
)";

// The store as it stands while Office is current: its Wi-Fi, A1-OFFICE-WIFI, is primary on en0. A
// switch may replace PrimaryService; PrimaryInterface, Router and the Link entry have to come
// through it unchanged.
constexpr const char* officeStore = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>State:/Network/Global/IPv4</key>
  <dict><key>PrimaryInterface</key><string>en0</string><key>PrimaryService</key><string>A1-OFFICE-WIFI</string>
    <key>Router</key><string>192.168.1.1</string></dict>
  <key>State:/Network/Interface/en0/Link</key><dict><key>Active</key><true/></dict>
</dict>
</plist>
)";

// Must match the legend networksetup prints byte for byte. The command prints it before any
// service, even when none is disabled or the location has no service at all.
constexpr const char* legend = "An asterisk (*) denotes that a network service is disabled.\n";

// The preferences and the dynamic store in a temporary directory, and the
// commands pointed at them.
class LocationsTest : public ::testing::Test {
protected:
    // Skipping here also skips the test's body, so no test runs on files that were not written.
    // Root is needed as well for the last test, which drops to another user with setpriv.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "sim-network is root's";
        reset(locationPreferences);
    }

    // Puts both files back to a known state, so a test can call it again in the middle. The store
    // is the Office one whatever the preferences are: with the single-location preferences its
    // PrimaryService names a service they do not have, until a switch rebuilds it.
    void reset(const char* preferences) const {
        writeFile(preferencesFile(), preferences);
        writeFile(storeFile(), officeStore);
    }
    fs::path preferencesFile() const { return directory / "preferences.plist"; }
    fs::path storeFile() const { return directory / "dynamic-store.plist"; }
    // What points a command at this test's files. A command started without these variables would
    // not be working on the files the assertions read.
    std::vector<std::string> environment() const {
        return {"SIM_PREFERENCES=" + preferencesFile().string(), "SIM_DYNAMIC_STORE=" + storeFile().string(),
                "SIM_STATE_DIR=" + (directory / "state").string()};
    }
    Output command(const std::vector<std::string>& arguments) const { return simCommand(arguments, environment()); }
    // Drops the exit status and the error output, so a step whose failure matters to later lines
    // goes through command() instead.
    std::string out(const std::vector<std::string>& arguments) const { return command(arguments).out; }
    // Parses the file anew at each call and returns a copy: a value kept from before a command
    // stays as it was, and changing it does not touch the file.
    Json preferences() const { return readPropertyList(readFile(preferencesFile())).value(); }
    Json services() const { return preferences()["NetworkServices"]; }
    // Also a copy, so looking up a PrimaryService that is absent yields a null value and leaves
    // the store alone.
    Json primary() const { return readPropertyList(readFile(storeFile())).value()["State:/Network/Global/IPv4"]; }

    // GoogleTest builds a new fixture object for each test, so each gets a directory of its own
    // and sees no files of another test.
    TemporaryDirectory directory;
};

// The brackets keep an empty argument visible in a failure message: {"networksetup",
// "-createlocation", ""} becomes [networksetup][-createlocation][].
std::string described(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) line += "[" + argument + "]";
    return line;
}

// What each verb prints in Office, and what it refuses without changing a
// thing: another location's service is as unknown as a service of none.
TEST_F(LocationsTest, VerbsPrintAsOnAMacAndRefuseWhatTheyDoNotKnow) {
    // networksetup prints this on standard output, not on the error output. For an unknown service
    // it follows a line naming that service, while sim-network prints the naming line alone.
    const std::string invalid = "** Error: The parameters were not valid.\n";
    // One row per command line, with its exact status and output. The refusals end at different
    // points: "populated" is not the word "populate" and fails when the verb is matched, an empty
    // name or the existing "Home" is turned down by newLocation, and "office" finds no location
    // because names are compared with their case.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"networksetup", "-listlocations"}, 0, "Office\nHome\nTravel\n", ""},
        {{"networksetup", "-getcurrentlocation"}, 0, "Office\n", ""},
        {{"networksetup", "-listallnetworkservices"}, 0, std::string(legend) + "Wi-Fi\nEthernet\n", ""},
        {{"networksetup", "-listnetworkserviceorder"},
         0,
         std::string(legend) + "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n(2) Ethernet\n(Hardware Port: "
                               "Ethernet, Device: en1)\n\n",
         ""},
        {{"networksetup", "-getdnsservers", "Wi-Fi"}, 0, "10.0.0.53\n", ""},
        {{"scselect"},
         0,
         "Defined sets include: (* == current set)\n"
         " * OFFICE-SET\t(Office)\n   HOME-SET\t(Home)\n   TRAVEL-SET\t(Travel)\n",
         ""},

        {{"networksetup", "-getdnsservers", "Thunderbolt Bridge"},
         4,
         "Thunderbolt Bridge is not a recognized network service.\n" + invalid,
         ""},
        {{"networksetup", "-setdnsservers", "Thunderbolt Bridge", "1.1.1.1"},
         4,
         "Thunderbolt Bridge is not a recognized network service.\n" + invalid,
         ""},
        {{"sim-network", "primary", "Thunderbolt Bridge"},
         4,
         "Thunderbolt Bridge is not a recognized network service.\n",
         ""},
        {{"sim-network", "remove", "Thunderbolt Bridge"},
         4,
         "Thunderbolt Bridge is not a recognized network service.\n",
         ""},
        {{"networksetup", "-switchtolocation", "Nowhere"}, 4, invalid, ""},
        {{"networksetup", "-switchtolocation", "office"}, 4, invalid, ""},
        {{"networksetup", "-switchtolocation"}, 4, invalid, ""},
        {{"networksetup", "-createlocation", "Home", "populate"}, 4, invalid, ""},
        {{"networksetup", "-createlocation", ""}, 4, invalid, ""},
        {{"networksetup", "-createlocation", "Cafe", "populated"}, 4, invalid, ""},
        {{"networksetup", "-listlocations", "Home"}, 4, invalid, ""},
        {{"scselect", "Nowhere"}, 1, "", "Set \"Nowhere\" not available.\n"},
        {{"scselect", "-n", "Home"}, 1, "", "usage: scselect [new-set-name]\n"},
        {{"scselect", "Home", "Office"}, 1, "", "usage: scselect [new-set-name]\n"},
    };
    // Taken once before the loop and compared after it, as raw bytes: even a rewrite with equal
    // content but another layout would show. A mismatch tells that some row wrote a file, not
    // which one.
    const std::string preferencesBefore = readFile(preferencesFile()), storeBefore = readFile(storeFile());
    // The checks do not stop the loop, so one run reports each row that differs.
    for (const auto& c : cases) {
        const Output result = command(c.arguments);
        EXPECT_EQ(result.status, c.status) << described(c.arguments);
        EXPECT_EQ(result.out, c.out) << described(c.arguments);
        EXPECT_EQ(result.err, c.err) << described(c.arguments);
    }
    EXPECT_EQ(readFile(preferencesFile()), preferencesBefore);
    EXPECT_EQ(readFile(storeFile()), storeBefore);
}

// Each way to switch changes the preferences' CurrentSet and nothing else,
// and the store's primary becomes the new location's service on en0.
TEST_F(LocationsTest, ASwitchChangesOnlyTheCurrentSetAndRebuildsThePrimary) {
    // The same switch made by name with both commands, and by identifier with scselect, which
    // reports identifier and name in either case.
    const struct {
        std::vector<std::string> arguments;
        std::string out;
    } switches[] = {
        {{"networksetup", "-switchtolocation", "Home"}, "found it!\n"},
        {{"scselect", "Home"}, "CurrentSet updated to HOME-SET (Home)\n"},
        {{"scselect", "HOME-SET"}, "CurrentSet updated to HOME-SET (Home)\n"},
    };
    for (const auto& s : switches) {
        SCOPED_TRACE(described(s.arguments));
        // Without this the second and third rows would start with Home already current, and a
        // command that did nothing would pass.
        reset(locationPreferences);
        // The whole tree with one key replaced, so an unwanted change to a service or a set fails
        // the comparison as well.
        Json expected = preferences();
        expected["CurrentSet"] = "/Sets/HOME-SET";
        const Output switched = command(s.arguments);
        EXPECT_EQ(switched.status, 0);
        EXPECT_EQ(switched.out, s.out);
        EXPECT_EQ(switched.err, "");
        EXPECT_EQ(preferences(), expected);
        // PrimaryInterface en0 decides the choice: B1-HOME-WIFI is Home's enabled service on en0,
        // while the bridge is disabled and on bridge0. Router stays, since the Mac has not left
        // its network.
        EXPECT_EQ(primary(),
                  Json({{"PrimaryInterface", "en0"}, {"PrimaryService", "B1-HOME-WIFI"}, {"Router", "192.168.1.1"}}));
        EXPECT_EQ(readPropertyList(readFile(storeFile())).value()["State:/Network/Interface/en0/Link"],
                  Json({{"Active", true}}));
    }

    // What networksetup knows now is Home's.
    EXPECT_EQ(out({"networksetup", "-getcurrentlocation"}), "Home\n");
    // The last row of the loop left Home current, so the name Wi-Fi now means B1-HOME-WIFI, with
    // its own server instead of Office's 10.0.0.53.
    EXPECT_EQ(out({"networksetup", "-getdnsservers", "Wi-Fi"}), "192.168.1.1\n");
    EXPECT_EQ(out({"networksetup", "-listallnetworkservices"}), std::string(legend) + "Wi-Fi\n*Thunderbolt Bridge\n");
    // A disabled service shows an asterisk in place of a number and does not use one up. The
    // bridge's port is blank because its Interface has no Hardware entry.
    EXPECT_EQ(out({"networksetup", "-listnetworkserviceorder"}),
              std::string(legend) +
                  "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
                  "(*) Thunderbolt Bridge\n(Hardware Port: , Device: bridge0)\n\n");
    EXPECT_EQ(command({"networksetup", "-getdnsservers", "Ethernet"}).status, 4) << "Office's";
    EXPECT_EQ(command({"sim-network", "primary", "Ethernet"}).status, 4) << "Office's";

    // A location with no service on en0 leaves the Mac without a primary
    // service, on the same network; back at Office its Wi-Fi is primary again.
    ASSERT_EQ(command({"networksetup", "-switchtolocation", "Travel"}).status, 0);
    // Compares the whole entry, so PrimaryService has to be gone, not merely empty.
    EXPECT_EQ(primary(), Json({{"PrimaryInterface", "en0"}, {"Router", "192.168.1.1"}}));
    EXPECT_EQ(out({"networksetup", "-listallnetworkservices"}), legend);
    ASSERT_EQ(command({"scselect", "Office"}).status, 0);
    // This works because Travel kept PrimaryInterface: the switch back looks for a service on en0
    // and finds A1-OFFICE-WIFI. Had the interface been dropped too, there would be nothing to
    // match.
    EXPECT_EQ(primary()["PrimaryService"], "A1-OFFICE-WIFI");
    EXPECT_EQ(out({"networksetup", "-getdnsservers", "Wi-Fi"}), "10.0.0.53\n");
}

// Two services may share a name in two locations, and each command acts
// on the current location's only.
TEST_F(LocationsTest, NamesAreUniqueOnlyWithinALocation) {
    // Office is current here, so the change belongs in A1-OFFICE-WIFI, although B1-HOME-WIFI has
    // the same name and comes first in NetworkServices. A search by name over every service would
    // change the wrong one.
    ASSERT_EQ(command({"networksetup", "-setdnsservers", "Wi-Fi", "1.1.1.1", "8.8.8.8"}).status, 0);
    EXPECT_EQ(services()["A1-OFFICE-WIFI"]["DNS"]["ServerAddresses"], Json::array({"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(services()["B1-HOME-WIFI"]["DNS"]["ServerAddresses"], Json::array({"192.168.1.1"}));
    EXPECT_EQ(command({"sim-network", "rename", "Wi-Fi", "Ethernet"}).status, 1) << "Office has an Ethernet";

    ASSERT_EQ(command({"networksetup", "-switchtolocation", "Home"}).status, 0);
    ASSERT_EQ(command({"networksetup", "-setdnsservers", "Wi-Fi", "Empty"}).status, 0);
    // "Empty" erases ServerAddresses, and a DNS entry left with nothing in it is removed too.
    EXPECT_FALSE(services()["B1-HOME-WIFI"].contains("DNS"));
    EXPECT_EQ(services()["A1-OFFICE-WIFI"]["DNS"]["ServerAddresses"], Json::array({"1.1.1.1", "8.8.8.8"}));
    // Succeeds where the same rename was refused in Office. From here on B1-HOME-WIFI is called
    // Ethernet, which frees the name Wi-Fi in Home for the service added below.
    EXPECT_EQ(command({"sim-network", "rename", "Wi-Fi", "Ethernet"}).status, 0) << "Office's Ethernet is not Home's";
    EXPECT_EQ(services()["B1-HOME-WIFI"]["UserDefinedName"], "Ethernet");
    EXPECT_EQ(services()["A2-OFFICE-ETHERNET"]["UserDefinedName"], "Ethernet");

    // A service added joins the current location only; one removed leaves
    // the preferences and its location.
    const Output added = command({"sim-network", "add", "Wi-Fi", "en2"});
    ASSERT_EQ(added.status, 0);
    // The output begins with the new service's identifier, 36 characters long; the cut leaves off
    // whatever follows it.
    const std::string identifier = added.out.substr(0, 36);
    const Json sets = preferences()["Sets"];
    EXPECT_TRUE(sets["HOME-SET"]["Network"]["Service"].contains(identifier));
    // Still the two services Office began with, so the new one was not linked there.
    EXPECT_EQ(sets["OFFICE-SET"]["Network"]["Service"].size(), 2u);
    // Ethernet now means B1-HOME-WIFI, renamed above. Office's service of that name,
    // A2-OFFICE-ETHERNET, has to survive.
    ASSERT_EQ(command({"sim-network", "remove", "Ethernet"}).status, 0);
    EXPECT_FALSE(services().contains("B1-HOME-WIFI"));
    EXPECT_FALSE(preferences()["Sets"]["HOME-SET"]["Network"]["Service"].contains("B1-HOME-WIFI"));
    EXPECT_TRUE(services().contains("A2-OFFICE-ETHERNET"));
}

// A populated location has a service of each name of the current location,
// on the same interface, under a new identifier and with no DNS servers.
TEST_F(LocationsTest, ANewLocationGetsServicesOfItsOwn) {
    const Json before = preferences();
    const Output created = command({"networksetup", "-createlocation", "Cafe", "populate"});
    EXPECT_EQ(created.status, 0);
    // Joined so that one check covers both streams: creating a location prints nothing when it
    // succeeds.
    EXPECT_EQ(created.out + created.err, "");
    EXPECT_EQ(command({"networksetup", "-createlocation", "Bare"}).status, 0);
    EXPECT_EQ(out({"networksetup", "-listlocations"}), "Office\nHome\nTravel\nCafe\nBare\n");
    EXPECT_EQ(out({"networksetup", "-getcurrentlocation"}), "Office\n") << "a new location is not current";

    const Json after = preferences();
    EXPECT_EQ(after["CurrentSet"], before["CurrentSet"]);
    std::vector<std::string> names;
    // Sets that existed before must be identical; the others are the new ones, gathered in file
    // order and so in the order they were created.
    for (const auto& [identifier, set] : after["Sets"].items()) {
        if (before["Sets"].contains(identifier)) {
            EXPECT_EQ(set, before["Sets"][identifier]);
            continue;
        }
        names.push_back(set["UserDefinedName"]);
        if (set["UserDefinedName"] == "Bare") {
            // An empty location still has its Service object, unlike Travel, which has no Network
            // entry at all.
            EXPECT_EQ(set["Network"]["Service"], Json::object());
            continue;
        }
        std::vector<Json> populated;
        for (const auto& [service, link] : set["Network"]["Service"].items()) {
            // A reused identifier would make two locations share one service, and setting DNS
            // servers in one would change the other.
            EXPECT_FALSE(before["NetworkServices"].contains(service)) << service;
            EXPECT_EQ(link, Json({{"__LINK__", "/NetworkServices/" + service}}));
            populated.push_back(after["NetworkServices"][service]);
        }
        const Json& old = before["NetworkServices"];
        // Whole services are compared, so a DNS entry copied along from A1-OFFICE-WIFI would fail
        // here. They come in the order of the current location's services: Wi-Fi, then Ethernet.
        EXPECT_EQ(populated,
                  (std::vector<Json>{
                      {{"Interface", old["A1-OFFICE-WIFI"]["Interface"]}, {"UserDefinedName", "Wi-Fi"}},
                      {{"Interface", old["A2-OFFICE-ETHERNET"]["Interface"]}, {"UserDefinedName", "Ethernet"}},
                  }));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Cafe", "Bare"}));

    ASSERT_EQ(command({"networksetup", "-switchtolocation", "Cafe"}).status, 0);
    EXPECT_EQ(out({"networksetup", "-getdnsservers", "Wi-Fi"}), "There aren't any DNS Servers set on Wi-Fi.\n");
    // A missing PrimaryService would pass this check too; the next line is what requires a real
    // one, since a null value cannot be read as a string.
    EXPECT_NE(primary()["PrimaryService"], "A1-OFFICE-WIFI");
    // `after` was read before the switch but is still good for looking up services, as a switch
    // changes nothing but CurrentSet.
    EXPECT_EQ(after["NetworkServices"][primary()["PrimaryService"].get<std::string>()]["UserDefinedName"], "Wi-Fi");
}

// Preferences without Sets are one location, Automatic, that holds every
// service; a new location first writes it out.
TEST_F(LocationsTest, PreferencesWithoutSetsAreOneLocation) {
    reset(singleLocationPreferences);
    EXPECT_EQ(out({"networksetup", "-listlocations"}), "Automatic\n");
    EXPECT_EQ(out({"networksetup", "-getcurrentlocation"}), "Automatic\n");
    EXPECT_EQ(out({"networksetup", "-listallnetworkservices"}), std::string(legend) + "Wi-Fi\nEthernet\n");
    EXPECT_EQ(out({"networksetup", "-getdnsservers", "Ethernet"}), "192.168.50.1\n");
    // networksetup accepts the name Automatic for preferences without Sets, but scselect needs
    // Sets to choose from and refuses. The same command succeeds at the end of this test, once
    // Sets exists.
    const Output scselect = command({"scselect", "Automatic"});
    EXPECT_EQ(scselect.status, 1);
    EXPECT_EQ(scselect.err, "No network sets defined.\n");
    const Json before = preferences();
    EXPECT_EQ(out({"networksetup", "-switchtolocation", "Automatic"}), "found it!\n");
    // Switching to the one location must not write out Sets or a CurrentSet.
    EXPECT_EQ(preferences(), before);
    // The store is rebuilt all the same: it began with A1-OFFICE-WIFI, which these preferences do
    // not have, and now names their service on en0.
    EXPECT_EQ(primary()["PrimaryService"], "W-WIFI");

    ASSERT_EQ(command({"networksetup", "-createlocation", "Home", "populate"}).status, 0);
    const Json after = preferences();
    EXPECT_EQ(after["NetworkServices"]["W-WIFI"], before["NetworkServices"]["W-WIFI"]);
    EXPECT_EQ(after["NetworkServices"]["E-ETHERNET"], before["NetworkServices"]["E-ETHERNET"]);
    // The two old services, kept under their identifiers, and one new service for each of them in
    // Home.
    EXPECT_EQ(after["NetworkServices"].size(), 4u);
    EXPECT_EQ(out({"networksetup", "-listlocations"}), "Automatic\nHome\n");
    EXPECT_EQ(out({"networksetup", "-getcurrentlocation"}), "Automatic\n");
    // CurrentSet has the form /Sets/<identifier>; cutting the prefix leaves the key of the
    // written-out location, which is not known beforehand.
    const std::string automatic = after["CurrentSet"].get<std::string>().substr(std::string("/Sets/").size());
    // Automatic links to the services that were already there instead of to copies, which is why
    // Ethernet still has its server after the switch back below.
    EXPECT_EQ(after["Sets"][automatic]["Network"]["Service"],
              Json({{"W-WIFI", {{"__LINK__", "/NetworkServices/W-WIFI"}}},
                    {"E-ETHERNET", {{"__LINK__", "/NetworkServices/E-ETHERNET"}}}}));
    ASSERT_EQ(command({"networksetup", "-switchtolocation", "Home"}).status, 0);
    EXPECT_EQ(out({"networksetup", "-getdnsservers", "Ethernet"}), "There aren't any DNS Servers set on Ethernet.\n");
    ASSERT_EQ(command({"scselect", "Automatic"}).status, 0);
    EXPECT_EQ(out({"networksetup", "-getdnsservers", "Ethernet"}), "192.168.50.1\n");
    EXPECT_EQ(primary()["PrimaryService"], "W-WIFI");
}

// The preferences and the store are root's, as on a Mac: a user's switch or
// new location changes nothing.
TEST_F(LocationsTest, OnlyRootChangesLocations) {
    ::chmod(directory.path().c_str(), 0755);
    // The directory is opened to other users first, so the commands can read the preferences and
    // find Home, and what stops them is the write.
    const std::string preferencesBefore = readFile(preferencesFile()), storeBefore = readFile(storeFile());
    for (const auto& arguments : {std::vector<std::string>{"networksetup", "-switchtolocation", "Home"},
                                  std::vector<std::string>{"networksetup", "-createlocation", "Cafe", "populate"},
                                  std::vector<std::string>{"scselect", "Home"}}) {
        // Runs the program as user and group 65534 with no further groups. It is started under its
        // own name, so the command to act as is passed as its first argument.
        std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                          SIM_COMMANDS};
        asNobody.insert(asNobody.end(), arguments.begin(), arguments.end());
        const Output refused = run(asNobody, environment());
        EXPECT_EQ(refused.status, 1) << described(arguments);
        // Status 1 alone would not prove the point, because scselect also returns it for a set it
        // does not know. The text checked is the part that both commands' messages share.
        EXPECT_NE(refused.err.find(" cannot write "), std::string::npos) << refused.err;
    }
    // Covers a partial write as well: a refused switch must leave neither file changed.
    EXPECT_EQ(readFile(preferencesFile()), preferencesBefore);
    EXPECT_EQ(readFile(storeFile()), storeBefore);
}

}  // namespace
}  // namespace velmorandi::sim::testing
