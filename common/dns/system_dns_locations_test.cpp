// The DNS takeover across network locations: networksetup knows only the
// current location's services, and Office and Home may both have a "Wi-Fi".

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "common/dns/dns_fakes.hpp"
#include "common/dns/dns_recovery.hpp"
#include "common/dns/network_locations.hpp"
#include "common/dns/system_dns.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/limits.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Servers;

const Servers takenOver{"1.1.1.1", "8.8.8.8"};
const Servers officeOwn{"9.9.9.9"};
const Servers homeOwn{"10.0.0.53"};

// Every service's servers by location and name.
using Everywhere = std::map<std::string, std::map<std::string, Servers>>;

// Office (current, primary Wi-Fi, and Ethernet) and Home, whose one service
// is called `homeName`; the journal in a temporary service directory.
class LocationsTest : public ::testing::Test {
public:
    LocationsTest() : journal(directory / "state" / "dns-recovery.json"), tools(journal) { reset("Wi-Fi"); }

    void reset(const std::string& homeName) {
        tools = testing::FakeTools(journal);
        preferences.clear();
        tools.preferences = &preferences;
        testing::addLocation(preferences, tools, "OFFICE", "Office",
                             {{"8A5F-WIFI", "Wi-Fi"}, {"1C2D-ETH", "Ethernet"}});
        testing::addLocation(preferences, tools, "HOME", "Home", {{"4E7B-HOME", homeName}});
        tools.services["Wi-Fi"] = officeOwn;
        tools.services["Ethernet"] = {"192.168.1.1"};
        tools.otherLocations["HOME"][homeName] = homeOwn;
        primary = "8A5F-WIFI";
        changes.clear();
        if (itemExists(journal.parent_path())) removeItem(journal.parent_path());
    }

    SystemDNS make() {
        SystemDNS dns(
            journal, [this](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); },
            [this](std::string_view key) -> std::optional<Json> {
                if (key != "State:/Network/Global/IPv4" || primary.empty()) return std::nullopt;
                return Json{{"PrimaryService", primary}};
            },
            [this](std::string_view key) -> std::optional<Json> {
                if (const auto value = preferences.find(std::string(key)); value != preferences.end())
                    return value->second;
                return std::nullopt;
            });
        dns.observe = [this](const DNSChange& change) {
            std::string line = std::to_string(static_cast<int>(change.kind)) + " " + change.service;
            if (!change.location.empty()) line += " @" + change.location;
            changes.push_back(line);
        };
        return dns;
    }

    void toHome() {
        tools.switchTo("HOME");
        primary = "4E7B-HOME";
    }
    void toOffice() {
        tools.switchTo("OFFICE");
        primary = "8A5F-WIFI";
    }

    Everywhere everywhere() const {
        Everywhere all;
        for (const auto& [set, services] : tools.otherLocations) all[set] = services;
        all[tools.currentSet] = tools.services;
        return all;
    }

    fs::path aside(int number) const {
        return journal.parent_path() / ("dns-recovery-other-location-" + std::to_string(number) + ".json");
    }
    std::string text(const fs::path& file) const { return itemExists(file) ? testing::readFile(file) : "<absent>"; }
    void plant(const fs::path& file, const DNSRecovery& record) {
        createDirectories(file.parent_path(), 0700);
        testing::writeFile(file, encode(record));
    }

    static std::string told(DNSChange::Kind kind, const std::string& rest) {
        return std::to_string(static_cast<int>(kind)) + " " + rest;
    }

    testing::TemporaryDirectory directory;
    fs::path journal;
    testing::FakeTools tools;
    std::map<std::string, Json> preferences;
    std::string primary;
    std::vector<std::string> changes;
};

using Kind = DNSChange::Kind;

// A takeover in Office, a switch to Home and back, with the daemon running
// (a tick with a core moves the takeover), protecting (a tick without a core,
// which keeps the journal) or down (its relaunch restores), and with Home's
// service called as Office's or otherwise: every service ends with its
// user's own servers once each location has been current again, and nothing
// ever ran on a service of the location that was not current.
TEST_F(LocationsTest, EverySequenceGivesEachLocationsServicesTheirOwnServersBack) {
    using Step = std::function<void(LocationsTest&)>;
    const Step activate = [](LocationsTest& t) { t.make().activate(); };
    const Step restore = [](LocationsTest& t) { t.make().restore(); };
    const Step tick = [](LocationsTest& t) {
        SystemDNS dns = t.make();
        dns.giveBackKeptAside();
        dns.followPrimaryService();
    };
    const Step idleTick = [](LocationsTest& t) { t.make().giveBackKeptAside(); };
    const Step home = [](LocationsTest& t) { t.toHome(); };
    const Step office = [](LocationsTest& t) { t.toOffice(); };
    const Step userSetsOffice = [](LocationsTest& t) { t.tools.services["Wi-Fi"] = {"5.5.5.5"}; };
    const struct {
        const char* name;
        std::vector<Step> steps;
        Servers officeWiFi;  // at the end; every other service has its own
    } cases[] = {
        {"running", {activate, home, tick, office, tick, restore, home, idleTick, office}, officeOwn},
        {"running, stopped at Home", {activate, home, tick, restore, office, idleTick}, officeOwn},
        {"protecting", {activate, home, idleTick, office, idleTick, restore}, officeOwn},
        {"protecting, the switch finished at Home",
         {activate, home, idleTick, activate, office, idleTick, restore, home, idleTick},
         officeOwn},
        {"down", {activate, home, restore, office, restore}, officeOwn},
        {"down at Home, a start there", {activate, home, restore, activate, restore, office, idleTick}, officeOwn},
        {"a start at Home", {activate, home, activate, office, activate, restore, home, restore}, officeOwn},
        {"the user's own servers set in Office before the give back",
         {activate, home, restore, office, userSetsOffice, idleTick},
         {"5.5.5.5"}},
    };
    for (const char* homeName : {"Wi-Fi", "Home Network"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", Home's service " + homeName);
            reset(homeName);
            for (const auto& step : c.steps) step(*this);
            toOffice();
            EXPECT_EQ(everywhere(), (Everywhere{{"OFFICE", {{"Wi-Fi", c.officeWiFi}, {"Ethernet", {"192.168.1.1"}}}},
                                                {"HOME", {{homeName, homeOwn}}}}));
            EXPECT_EQ(text(journal), "<absent>");
            EXPECT_EQ(text(aside(1)) + text(aside(2)), "<absent><absent>");
        }
    }
}

// Left in Office, the takeover is kept aside without a command, a start at
// Home takes over Home's service, and the return to Office gives Office's
// back; each decision is told with the location it concerns.
TEST_F(LocationsTest, KeptAsideWithoutACommandAndGivenBackOnReturn) {
    make().activate();
    const std::string officeRecord = testing::readFile(journal);
    toHome();
    tools.calls.clear();
    make().restore();
    EXPECT_THAT(tools.calls, IsEmpty()) << "Home's Wi-Fi is another service";
    EXPECT_EQ(text(journal), "<absent>");
    EXPECT_EQ(text(aside(1)), officeRecord) << "the journal's own format";
    EXPECT_EQ(attributesOfItem(aside(1))->permissions, 0600u);

    make().activate();
    EXPECT_EQ(tools.services["Wi-Fi"], takenOver);
    EXPECT_EQ(decodeDNSRecovery(testing::readFile(journal)).serviceID, "4E7B-HOME");
    make().restore();
    EXPECT_EQ(tools.services["Wi-Fi"], homeOwn);
    EXPECT_EQ(text(aside(1)), officeRecord) << "Office's stays aside while Home is current";

    toOffice();
    tools.calls.clear();
    make().giveBackKeptAside();
    EXPECT_THAT(
        tools.calls,
        ElementsAre("networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 9.9.9.9",
                    "networksetup -getdnsservers Wi-Fi", "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
    EXPECT_EQ(text(aside(1)), "<absent>");
    EXPECT_THAT(changes, ElementsAre(told(Kind::tookOver, "Wi-Fi"), told(Kind::keptAside, "Wi-Fi @Office"),
                                     told(Kind::tookOver, "Wi-Fi"), told(Kind::restored, "Wi-Fi"),
                                     told(Kind::restoredOnReturn, "Wi-Fi @Office")));
}

// What a crash or a failed give back can leave: a takeover kept aside and a
// journal of the same service. The service gets its user's servers back once.
TEST_F(LocationsTest, AJournalAndAKeptTakeoverOfOneServiceGiveItsOwnServersBackOnce) {
    const DNSRecovery kept{"Wi-Fi", officeOwn, takenOver, "8A5F-WIFI"};
    const struct {
        const char* name;
        DNSRecovery journaled;
    } cases[] = {
        {"a crash between keeping the journal aside and removing it", kept},
        {"a takeover over the one kept aside", DNSRecovery{"Wi-Fi", takenOver, takenOver, "8A5F-WIFI"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset("Wi-Fi");
        tools.services["Wi-Fi"] = takenOver;
        plant(aside(1), kept);
        plant(journal, c.journaled);
        make().restore();
        EXPECT_EQ(tools.services["Wi-Fi"], officeOwn);
        EXPECT_THAT(changes, ElementsAre(told(Kind::restored, "Wi-Fi")));
        EXPECT_EQ(text(journal) + text(aside(1)), "<absent><absent>");
    }
}

// A takeover kept aside follows its service's rename in its own location,
// and one whose service is gone is dropped, as the journal's are.
TEST_F(LocationsTest, AKeptTakeoverFollowsARenameAndGoesWithItsService) {
    plant(aside(1), DNSRecovery{"Wi-Fi", officeOwn, takenOver, "8A5F-WIFI"});
    plant(aside(2), DNSRecovery{"Ethernet", {}, takenOver, "1C2D-ETH"});
    tools.services["Wi-Fi"] = takenOver;
    preferences["NetworkServices"]["8A5F-WIFI"]["UserDefinedName"] = "Office Wi-Fi";
    tools.services["Office Wi-Fi"] = tools.services["Wi-Fi"];
    tools.services.erase("Wi-Fi");
    preferences["NetworkServices"].erase("1C2D-ETH");
    tools.services.erase("Ethernet");

    make().giveBackKeptAside();
    EXPECT_EQ(tools.services["Office Wi-Fi"], officeOwn);
    EXPECT_THAT(changes,
                ElementsAre(told(Kind::renamed, "Office Wi-Fi"), told(Kind::restoredOnReturn, "Office Wi-Fi @Office"),
                            told(Kind::dropped, "Ethernet")));
    EXPECT_EQ(text(aside(1)) + text(aside(2)), "<absent><absent>");
}

// A file planted in a slot is read as the journal is: left as it is and
// told, while the takeovers kept in the other slots are given back, and a
// takeover kept aside next takes another slot.
TEST_F(LocationsTest, AnythingButAKeptTakeoverInASlotIsLeftAloneAndTold) {
    const DNSRecovery office{"Wi-Fi", officeOwn, takenOver, "8A5F-WIFI"};
    const std::string record = encode(office);
    std::optional<testing::PlantedFifo> fifo;
    const struct {
        const char* name;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a FIFO", [&](const fs::path& slot) { fifo.emplace(slot, record); }},
        {"a link to a kept takeover", [&](const fs::path& slot) { fs::create_symlink(directory / "kept.json", slot); }},
        {"a directory", [](const fs::path& slot) { fs::create_directory(slot); }},
        {"one byte over the bound",
         [&](const fs::path& slot) {
             testing::writeFile(slot, record + std::string(maxJournalBytes + 1 - record.size(), ' '));
         }},
        {"no JSON", [](const fs::path& slot) { testing::writeFile(slot, "{"); }},
        {"no service identifier",
         [](const fs::path& slot) {
             testing::writeFile(slot, encode(DNSRecovery{"Wi-Fi", officeOwn, takenOver, std::nullopt}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset("Wi-Fi");
        createDirectories(journal.parent_path(), 0700);
        testing::writeFile(directory / "kept.json", record);
        c.plant(aside(1));
        plant(aside(2), DNSRecovery{"Ethernet", {"192.168.1.1"}, takenOver, "1C2D-ETH"});
        tools.services["Ethernet"] = takenOver;
        tools.services["Wi-Fi"] = takenOver;
        const auto before = attributesOfItem(aside(1))->type;

        make().giveBackKeptAside();
        EXPECT_EQ(tools.services["Ethernet"], Servers{"192.168.1.1"});
        EXPECT_EQ(tools.services["Wi-Fi"], takenOver) << "nothing followed from the planted file";
        EXPECT_EQ(attributesOfItem(aside(1))->type, before);
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].rfind(told(Kind::notGivenBackOnReturn, ""), 0), 0u);

        plant(journal, office);
        toHome();
        make().restore();
        EXPECT_EQ(text(aside(2)), record) << "the next free slot";
        fifo.reset();
    }
}

// With every slot taken, a takeover left in yet another location stays the
// journal's, untouched, and a takeover there is refused.
TEST_F(LocationsTest, WithEverySlotTakenTheJournalStays) {
    // Each kept for a service of a third location.
    std::map<std::string, std::string> far;
    for (std::size_t number = 1; number <= maxTakeoversAside; ++number)
        far["FAR-" + std::to_string(number)] = "Wi-Fi " + std::to_string(number);
    testing::addLocation(preferences, tools, "FAR", "Far", far);
    int slot = 0;
    for (const auto& [identifier, name] : far) plant(aside(++slot), DNSRecovery{name, {}, takenOver, identifier});
    make().activate();
    const std::string officeRecord = testing::readFile(journal);
    toHome();
    tools.calls.clear();
    SystemDNS dns = make();
    try {
        dns.activate();
        ADD_FAILURE() << "a takeover at Home succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.text + " " + std::to_string(error.code), "NSCocoaErrorDomain 640");
    }
    EXPECT_THAT(tools.calls, IsEmpty());
    EXPECT_EQ(text(journal), officeRecord);
    EXPECT_EQ(tools.services["Wi-Fi"], homeOwn);
}

TEST(NetworkLocations, TheCurrentLocationsServices) {
    const Json sets{{"OFFICE", {{"UserDefinedName", "Office"}, {"Network", {{"Service", {{"A", {}}, {"B", {}}}}}}}},
                    {"HOME", {{"UserDefinedName", "Home"}, {"Network", {{"Service", {{"C", {}}}}}}}},
                    {"EMPTY", {{"UserDefinedName", "Empty"}}}};
    using Services = std::optional<std::set<std::string>>;
    const struct {
        const char* name;
        std::optional<Json> sets;
        std::optional<Json> current;
        Services services;  // none: every service is current
    } cases[] = {
        {"one location: no Sets", std::nullopt, Json("/Sets/OFFICE"), std::nullopt},
        {"no CurrentSet", sets, std::nullopt, std::nullopt},
        {"a CurrentSet that is not text", sets, Json(7), std::nullopt},
        {"a CurrentSet that is no set's path", sets, Json("OFFICE"), std::nullopt},
        {"a CurrentSet that names no set", sets, Json("/Sets/GONE"), std::nullopt},
        {"Sets that are not a dictionary", Json::array(), Json("/Sets/OFFICE"), std::nullopt},
        {"Office", sets, Json("/Sets/OFFICE"), Services{{"A", "B"}}},
        {"Home", sets, Json("/Sets/HOME"), Services{{"C"}}},
        {"a location without services", sets, Json("/Sets/EMPTY"), Services{std::set<std::string>{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PreferencesLookup lookup = [&c](std::string_view key) -> std::optional<Json> {
            if (key == "Sets") return c.sets;
            if (key == "CurrentSet") return c.current;
            return std::nullopt;
        };
        EXPECT_EQ(currentLocationServices(lookup), c.services);
        EXPECT_EQ(inCurrentLocation(lookup, "C"), !c.services || c.services->contains("C"));
    }
    const PreferencesLookup lookup = [&sets](std::string_view key) -> std::optional<Json> {
        return key == "Sets" ? std::optional<Json>(sets) : std::nullopt;
    };
    EXPECT_EQ(locationOf(lookup, "C"), "Home");
    EXPECT_EQ(locationOf(lookup, "Z"), "");
}

}  // namespace
}  // namespace velmorandi
