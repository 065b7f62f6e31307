/*
 * Exercises the takeover of a network service's DNS servers and their return, with commands,
 * system state and preferences all faked in memory. The fixture's make() builds a SystemDNS over
 * three callbacks that read the fixture's tools, store and preferences, so a test changes the Mac
 * by changing those members. What one SystemDNS hands to the next is the journal file: activate()
 * records the user's servers there before writing its own, and restore() reads the record, puts
 * them back and removes it. Most tests therefore run an operation, then compare the commands
 * issued, the servers left on each service and the journal's text. The last two tests check the
 * parser of networksetup's output and the journal's encoding by themselves.
 */
#include "common/dns/system_dns.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "common/dns/dns_fakes.hpp"
#include "common/dns/dns_recovery.hpp"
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

// Error texts that the tests expect word for word: configuration failed, configuration did not
// take effect, and the DNS service of the current network cannot be determined. The first comes
// with the exit status of the tool that failed as its code, the other two with 1, and failure()
// joins text and code into one string.
constexpr const char* failed = "系统 DNS 配置失败";
constexpr const char* ineffective = "系统 DNS 配置未生效";
constexpr const char* noPrimary = "无法确定当前网络的 DNS 服务";

// The pair that activate() writes. Servers compare element by element, so the order counts: the
// same two addresses the other way round are not the takeover.
const Servers takeover{"1.1.1.1", "8.8.8.8"};
using testing::FakeTools;
using DNSCrash = testing::DNSCrash;

// A Mac whose primary service is Wi-Fi, with the journal in a temporary
// service directory.
class SystemDNSTest : public ::testing::Test {
public:
    // The state directory is named here but not created. A test that plants a journal has to
    // create it first, and activate() is expected to create it with mode 0700.
    SystemDNSTest() : journal(directory / "state" / "dns-recovery.json"), tools(journal) {}

    // Each call gives an object with no memory of the one before, which is how the tests stand in
    // for a relaunched daemon. The callbacks capture the fixture and look up its members when they
    // run, so a test may replace tools or edit preferences after the object was made. The object
    // must not outlive the fixture.
    SystemDNS make() {
        return SystemDNS(
            journal, [this](const fs::path& e, const std::vector<std::string>& a) { return tools(e, a); },
            [this](std::string_view key) -> std::optional<Json> {
                if (const auto value = store.find(std::string(key)); value != store.end()) return value->second;
                return std::nullopt;
            },
            [this](std::string_view key) -> std::optional<Json> {
                if (const auto value = preferences.find(std::string(key)); value != preferences.end())
                    return value->second;
                return std::nullopt;
            });
    }

    void makePrimary(const std::string& identifier) {
        store["State:/Network/Global/IPv4"] = {{"PrimaryService", identifier}, {"Router", "192.168.1.1"}};
    }

    // The marker keeps a journal that is gone apart from one that is there but empty, which reads
    // as an empty string.
    std::string journalText() const { return itemExists(journal) ? testing::readFile(journal) : "<absent>"; }

    // Turns the outcome into text so that a single comparison covers both the error's text and its
    // code, as in "text (4)". Just Error is caught here; an exception of an unrelated type passes
    // through and fails the test.
    static std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error.text + " (" + std::to_string(error.code) + ")";
        }
        return "succeeded";
    }

    // Plants a record without running activate(), so no command is logged and the servers on the
    // service stay as they were. The test sets those itself.
    void writeJournal(const DNSRecovery& record) {
        createDirectories(journal.parent_path(), 0700);
        testing::writeFile(journal, encode(record));
    }

    // Wi-Fi with the user's own servers, nothing recorded and no command run.
    void freshWiFi() {
        tools = FakeTools(journal);
        preferences = macPreferences();
        tools.services["Wi-Fi"] = {"9.9.9.9"};
    }

    // Wi-Fi is called "Home Wi-Fi" from now on, by the preferences and by
    // networksetup.
    void renameWiFi() {
        preferences["NetworkServices"]["8A5F-WIFI"]["UserDefinedName"] = "Home Wi-Fi";
        tools.services["Home Wi-Fi"] = tools.services["Wi-Fi"];
        tools.services.erase("Wi-Fi");
    }

    // The service `identifier` is called `name` from now on.
    void rename(const std::string& identifier, const std::string& name) {
        Json& entry = preferences["NetworkServices"][identifier]["UserDefinedName"];
        // The old name is copied before the entry is overwritten, because entry refers to the
        // value inside the preferences. The servers then move to the new name, while the
        // identifier stays the same: that is what a rename looks like from both sides.
        const std::string old = entry.get<std::string>();
        entry = name;
        tools.services[name] = tools.services[old];
        tools.services.erase(old);
    }

    // Wi-Fi and Ethernet trade names.
    void swapNames() {
        Json& services = preferences["NetworkServices"];
        std::swap(services["8A5F-WIFI"]["UserDefinedName"], services["1C2D-ETH"]["UserDefinedName"]);
        std::swap(tools.services["Wi-Fi"], tools.services["Ethernet"]);
    }

    void remove(const std::string& identifier) {
        Json& services = preferences["NetworkServices"];
        // The name has to be read while the entry is still there. Looked up after the erase, the
        // subscript would insert an empty entry, and reading a name from it would throw.
        tools.services.erase(services[identifier]["UserDefinedName"].get<std::string>());
        services.erase(identifier);
    }

    // Services are keyed by identifier, with the name that networksetup uses inside the entry.
    // Wi-Fi has no DNS member here, so servers for it appear in the preferences just when a test
    // or the fake puts them there.
    static std::map<std::string, Json> macPreferences() {
        return {{"NetworkServices",
                 {{"8A5F-WIFI", {{"UserDefinedName", "Wi-Fi"}, {"Interface", {{"DeviceName", "en0"}}}}},
                  {"1C2D-ETH", {{"UserDefinedName", "Ethernet"}, {"DNS", {{"ServerAddresses", {"192.168.1.1"}}}}}}}}};
    }

    // The order of these members matters: they are initialised as declared, journal is built from
    // directory, and tools is built from journal.
    testing::TemporaryDirectory directory;
    fs::path journal;
    FakeTools tools;
    std::map<std::string, Json> store{
        {"State:/Network/Global/IPv4", {{"PrimaryService", "8A5F-WIFI"}, {"Router", "192.168.1.1"}}}};
    std::map<std::string, Json> preferences = macPreferences();
};

// The first command reads the user's servers, the second writes the pair, the third reads it back,
// and the last two flush the caches. The journal has to be written between the first and the
// second: before that the servers to record are not known, and after it a crash would leave the
// pair in place with nothing to tell what was there before.
TEST_F(SystemDNSTest, ActivateJournalsFirstThenTakesOver) {
    tools.services["Wi-Fi"] = {"9.9.9.9", "2620:fe::fe"};
    make().activate();

    EXPECT_THAT(
        tools.calls,
        ElementsAre("networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8",
                    "networksetup -getdnsservers Wi-Fi", "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
    const std::string recorded =
        R"({"service":"Wi-Fi","original":["9.9.9.9","2620:fe::fe"],"owned":["1.1.1.1","8.8.8.8"],)"
        R"("serviceID":"8A5F-WIFI"})";
    EXPECT_EQ(tools.journalAtCall[0], "<absent>");
    EXPECT_EQ(tools.journalAtCall[1], recorded) << "journaled before the servers change";
    EXPECT_EQ(journalText(), recorded);
    EXPECT_EQ(attributesOfItem(journal)->permissions, 0600u);
    EXPECT_EQ(attributesOfItem(journal.parent_path())->permissions, 0700u);
    EXPECT_EQ(tools.services["Wi-Fi"], takeover);
    EXPECT_EQ(tools.services["Ethernet"], Servers{"192.168.1.1"});
}

TEST_F(SystemDNSTest, RestorePutsBackTheUsersServersExactly) {
    tools.services["Wi-Fi"] = {"9.9.9.9", "2620:fe::fe"};
    SystemDNS dns = make();
    dns.activate();
    tools.calls.clear();

    dns.restore();
    // The first read decides whether the service still has the servers in the record's owned list;
    // if it does, the original ones are written and read back before the journal goes. The flushes
    // follow so that names are resolved through the servers just put back.
    EXPECT_THAT(
        tools.calls,
        ElementsAre("networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 9.9.9.9 2620:fe::fe",
                    "networksetup -getdnsservers Wi-Fi", "dscacheutil -flushcache", "killall -HUP mDNSResponder"));
    EXPECT_EQ(tools.services["Wi-Fi"], (Servers{"9.9.9.9", "2620:fe::fe"}));
    EXPECT_EQ(journalText(), "<absent>");
}

TEST_F(SystemDNSTest, AnEmptyOriginalIsRestoredByClearing) {
    SystemDNS dns = make();
    dns.activate();
    EXPECT_THAT(decodeDNSRecovery(journalText()).original, IsEmpty());
    tools.calls.clear();
    dns.restore();
    // Command 0 is the read, so command 1 is the write. networksetup takes the word Empty to clear
    // the list, which is how an original without servers has to be written; a command with no
    // server at all would not say that.
    EXPECT_EQ(tools.calls.at(1), "networksetup -setdnsservers Wi-Fi Empty");
    EXPECT_THAT(tools.services["Wi-Fi"], IsEmpty());
    EXPECT_EQ(journalText(), "<absent>");
}

TEST_F(SystemDNSTest, RestoreWithoutAJournalRunsNothing) {
    make().restore();
    EXPECT_THAT(tools.calls, IsEmpty());
}

TEST_F(SystemDNSTest, TwoActivationsEqualOne) {
    tools.services["Wi-Fi"] = {"9.9.9.9"};
    SystemDNS dns = make();
    dns.activate();
    dns.activate();
    EXPECT_EQ(decodeDNSRecovery(journalText()).original, Servers{"9.9.9.9"}) << "the user's servers, not ours";
    EXPECT_EQ(tools.services["Wi-Fi"], takeover);
    dns.restore();
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"9.9.9.9"});
}

TEST_F(SystemDNSTest, ServersChangedByTheUserAreLeftAlone) {
    SystemDNS dns = make();
    dns.activate();
    tools.services["Wi-Fi"] = {"4.4.4.4"};
    tools.calls.clear();
    dns.restore();
    EXPECT_THAT(tools.calls, ElementsAre("networksetup -getdnsservers Wi-Fi"));
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"4.4.4.4"});
    EXPECT_EQ(journalText(), "<absent>");
}

TEST_F(SystemDNSTest, UserServersEqualToTheTakeoverAreWrittenBack) {
    // Here original and owned are equal. The restore compares the service with owned alone and so
    // writes the same two addresses again, which is harmless; it does not take the match as a sign
    // that the user changed something.
    tools.services["Wi-Fi"] = takeover;
    SystemDNS dns = make();
    dns.activate();
    tools.calls.clear();
    dns.restore();
    EXPECT_EQ(tools.calls.at(1), "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8");
    EXPECT_EQ(journalText(), "<absent>");
}

TEST_F(SystemDNSTest, RestoreTargetsTheRecordedServiceWhateverIsPrimaryNow) {
    tools.services["Wi-Fi"] = {"9.9.9.9"};
    SystemDNS dns = make();
    dns.activate();
    // The record says which service to restore. Choosing it by the primary service would look at
    // Ethernet here and leave the pair on Wi-Fi with no way back.
    makePrimary("1C2D-ETH");
    dns.restore();
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"9.9.9.9"});
    EXPECT_EQ(tools.services["Ethernet"], Servers{"192.168.1.1"});

    dns.activate();
    EXPECT_EQ(tools.services["Ethernet"], takeover) << "the next takeover is of the new primary service";
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"9.9.9.9"});
}

TEST_F(SystemDNSTest, AReadBackThatDiffersFailsAndIsRolledBack) {
    const struct {
        const char* name;
        std::function<std::string(const Servers&)> report;
    } cases[] = {
        {"reordered", [](const Servers& s) { return s.size() == 2 ? s[1] + "\n" + s[0] + "\n" : s[0] + "\n"; }},
        {"only one", [](const Servers& s) { return s[0] + "\n"; }},
        {"with a blank", [](const Servers& s) { return " " + s[0] + "\n" + s[1] + "\n"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools = FakeTools(journal);
        tools.services["Wi-Fi"] = {"9.9.9.9"};
        tools.reportServers = [&c](const Servers& servers) {
            return servers == takeover ? c.report(servers) : servers[0] + "\n";
        };
        EXPECT_EQ(failure([&] { make().activate(); }), std::string(ineffective) + " (1)");
        EXPECT_EQ(journalText(), "<absent>") << "the rollback found other servers than ours and let go";
        EXPECT_EQ(tools.services["Wi-Fi"], takeover) << "servers that are not reported as ours are not touched";
    }
}

TEST_F(SystemDNSTest, AnIPv6ServerReadBackInAnotherFormIsNotTheSame) {
    writeJournal({"Wi-Fi", {"2001:DB8::1"}, takeover, std::nullopt});
    tools.services["Wi-Fi"] = takeover;
    // The restore sees the owned pair, writes 2001:DB8::1 and reads back 2001:db8:0:0::1. Both
    // spell the same address, but the comparison is of text, so the write counts as not in effect.
    // The error comes before the journal is removed.
    tools.reportServers = [](const Servers& servers) {
        return servers == Servers{"2001:DB8::1"} ? std::string("2001:db8:0:0::1\n") : "1.1.1.1\n8.8.8.8\n";
    };
    EXPECT_EQ(failure([&] { make().restore(); }), std::string(ineffective) + " (1)");
    EXPECT_TRUE(itemExists(journal)) << "the journal stays for a later restore";
}

TEST_F(SystemDNSTest, AFailingToolCarriesItsExitStatus) {
    writeJournal({"Wi-Fi", {}, takeover, std::nullopt});
    // The key is the position of a command in tools.calls, counted from 1. Here it is the
    // restore's first read, which ends with status 4 and without the text that would mark the
    // service as unknown, so the journal has to stay.
    tools.failing[1] = 4;
    EXPECT_EQ(failure([&] { make().restore(); }), std::string(failed) + " (4)");
    EXPECT_TRUE(itemExists(journal));

    std::filesystem::remove(journal);
    // Clearing the log starts the count again, so that 2 means the second command of the
    // activation below. Assigning the whole map also drops the failure planned for command 1. The
    // status reported is that of the failed write, although the rollback runs one more command
    // after it.
    tools.calls.clear();
    tools.failing = {{2, 4}};  // the -setdnsservers of the takeover
    EXPECT_EQ(failure([&] { make().activate(); }), std::string(failed) + " (4)");
    EXPECT_THAT(tools.calls,
                ElementsAre("networksetup -getdnsservers Wi-Fi", "networksetup -setdnsservers Wi-Fi 1.1.1.1 8.8.8.8",
                            "networksetup -getdnsservers Wi-Fi"))
        << "the rollback found the user's servers and changed nothing";
    EXPECT_EQ(journalText(), "<absent>");
}

// A journal written without the service's identifier, by an earlier
// version or by hand, is known by its name: when that service was renamed or
// removed since, it can never be restored; it is dropped, and the next
// takeover goes ahead. Only a service that networksetup refuses as unknown
// and the preferences no longer list counts as gone; one that merely fails
// keeps its journal.
TEST_F(SystemDNSTest, OnlyAJournalByNameOfAServiceThatIsGoneIsDropped) {
    // Builds the answer networksetup gives for a name it does not know. The cases vary its status
    // and its name one at a time, since both must match for a service to count as gone. "Wi-Fi 2"
    // begins with the name asked for, so looking for that name at the start of the text would not
    // tell the two apart.
    const auto refusal = [](const std::string& name, int status) {
        return ChildResult{
            status, name + " is not a recognized network service.\n** Error: The parameters were not valid.\n", false};
    };
    const struct {
        const char* name;
        std::function<void(SystemDNSTest&)> change;
        bool dropped;
    } cases[] = {
        {"renamed", [](SystemDNSTest& t) { t.renameWiFi(); }, true},
        {"removed", [](SystemDNSTest& t) { t.remove("8A5F-WIFI"); }, true},
        {"unknown to networksetup, listed in the preferences",
         [](SystemDNSTest& t) { t.tools.services.erase("Wi-Fi"); }, false},
        {"status 4 without a reason", [](SystemDNSTest& t) { t.tools.failing[1] = 4; }, false},
        {"the refusal with another status",
         [&](SystemDNSTest& t) {
             t.renameWiFi();
             t.tools.answering[1] = refusal("Wi-Fi", 1);
         },
         false},
        {"the refusal of another name",
         [&](SystemDNSTest& t) {
             t.renameWiFi();
             t.tools.answering[1] = refusal("Wi-Fi 2", 4);
         },
         false},
        {"renamed, preferences unreadable",
         [](SystemDNSTest& t) {
             t.renameWiFi();
             t.preferences.clear();
         },
         false},
        {"renamed, services not a dictionary",
         [](SystemDNSTest& t) {
             t.renameWiFi();
             t.preferences["NetworkServices"] = Json::array();
         },
         false},
        {"renamed, another service without a name",
         [](SystemDNSTest& t) {
             t.renameWiFi();
             // Wi-Fi is renamed and nothing in the list bears its name, but one entry has no name
             // to compare. The list then does not prove that the service is gone, so the record is
             // kept.
             t.preferences["NetworkServices"]["1C2D-ETH"].erase("UserDefinedName");
         },
         false},
    };
    const std::string recorded = encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, std::nullopt});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshWiFi();
        tools.services["Wi-Fi"] = takeover;
        createDirectories(journal.parent_path(), 0700);
        testing::writeFile(journal, recorded);
        c.change(*this);

        const std::string outcome = failure([&] { make().restore(); });
        EXPECT_THAT(tools.calls, ElementsAre("networksetup -getdnsservers Wi-Fi")) << "nothing is written";
        if (c.dropped) {
            EXPECT_EQ(outcome, "succeeded");
            EXPECT_EQ(journalText(), "<absent>");
        } else {
            // The beginning of the text is enough here, since the status after it differs between
            // the cases: 1 where the planned answer says so, 4 for the others.
            EXPECT_EQ(outcome.rfind(failed, 0), 0u) << outcome;
            EXPECT_EQ(journalText(), recorded);
        }
    }

    // The counterpart to the cases above: a record without an identifier is fully usable while
    // networksetup still knows the name. Without this check, code that gave up on such records
    // altogether could pass the dropped cases.
    freshWiFi();
    writeJournal({"Wi-Fi", {"9.9.9.9"}, takeover, std::nullopt});
    tools.services["Wi-Fi"] = takeover;
    make().restore();
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"9.9.9.9"}) << "a journal by name whose service is there is restored";
}

// A journal that knows its service's identifier finds it whatever it is
// called now, and is dropped only when no service has that identifier. A
// step is what the daemon does (a takeover, a watchdog tick that follows the
// primary service, a restore, each in an object of its own as after a
// relaunch) or what the Mac does meanwhile. Each sequence ends with a stop;
// the user's servers must be back on the service that was taken over, and
// nowhere else.
TEST_F(SystemDNSTest, EverySequenceGivesTheUsersServersBackToTheServiceTakenOver) {
    using Step = std::function<void(SystemDNSTest&)>;
    const Step activate = [](SystemDNSTest& t) { t.make().activate(); };
    // followPrimaryService() gives true when it leaves the takeover where it is as well as when it
    // moves it, so the result says that the takeover is in order and not that something changed.
    const Step tick = [](SystemDNSTest& t) { EXPECT_TRUE(t.make().followPrimaryService()); };
    const Step renameWiFi = [](SystemDNSTest& t) { t.rename("8A5F-WIFI", "Home Wi-Fi"); };
    const Step swap = [](SystemDNSTest& t) { t.swapNames(); };
    const Step removeWiFi = [](SystemDNSTest& t) { t.remove("8A5F-WIFI"); };
    const Step ethernetPrimary = [](SystemDNSTest& t) { t.makePrimary("1C2D-ETH"); };
    const Step ethernetTakeoverPair = [](SystemDNSTest& t) { t.tools.services["Ethernet"] = takeover; };
    const Step wifiBackAsNew = [](SystemDNSTest& t) {
        t.preferences["NetworkServices"]["77AA-NEW"] = {{"UserDefinedName", "Wi-Fi"}};
        t.tools.services["Wi-Fi"] = {};
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, Servers> after;  // every service by its name at the end
    } cases[] = {
        {"rename while running",
         {activate, renameWiFi, tick},
         {{"Home Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {"192.168.1.1"}}}},
        // While protection is held nothing restores until the stop, and a
        // daemon that is down restores at its relaunch: either way the next
        // call after the takeover is a restore.
        {"rename while held or down",
         {activate, renameWiFi},
         {{"Home Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {"192.168.1.1"}}}},
        {"swap of names", {activate, swap}, {{"Ethernet", {"9.9.9.9"}}, {"Wi-Fi", {"192.168.1.1"}}}},
        {"swap of names, the other's own servers the takeover pair",
         {ethernetTakeoverPair, activate, swap},
         {{"Ethernet", {"9.9.9.9"}}, {"Wi-Fi", takeover}}},
        {"swap of names while running",
         {activate, swap, tick},
         {{"Ethernet", {"9.9.9.9"}}, {"Wi-Fi", {"192.168.1.1"}}}},
        {"rename plus another primary",
         {activate, renameWiFi, ethernetPrimary, tick},
         {{"Home Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {"192.168.1.1"}}}},
        {"rename plus another primary, while down",
         {activate, renameWiFi, ethernetPrimary, activate},
         {{"Home Wi-Fi", {"9.9.9.9"}}, {"Ethernet", {"192.168.1.1"}}}},
        {"removal", {activate, removeWiFi}, {{"Ethernet", {"192.168.1.1"}}}},
        {"removal plus a new primary", {activate, removeWiFi, ethernetPrimary, tick}, {{"Ethernet", {"192.168.1.1"}}}},
        {"removal plus a new primary whose own servers are the takeover pair",
         {ethernetTakeoverPair, activate, removeWiFi, ethernetPrimary, tick},
         {{"Ethernet", takeover}}},
        {"removal, a new service of the same name",
         {activate, removeWiFi, wifiBackAsNew},
         {{"Wi-Fi", {}}, {"Ethernet", {"192.168.1.1"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshWiFi();
        for (const auto& step : c.steps) step(*this);
        make().restore();
        // The whole map is compared, so a server written to the wrong service, or an entry left
        // under an old name, fails the case as well as an original that did not return.
        EXPECT_EQ(tools.services, c.after);
        EXPECT_EQ(journalText(), "<absent>");
    }
}

// The new name reaches the journal before any command runs, and a tick that
// finds the renamed service still primary runs none at all.
TEST_F(SystemDNSTest, ARenameRewritesTheJournalBeforeAnyCommand) {
    freshWiFi();
    make().activate();
    rename("8A5F-WIFI", "Home Wi-Fi");
    tools.calls.clear();
    EXPECT_TRUE(make().followPrimaryService());
    EXPECT_THAT(tools.calls, IsEmpty());
    const std::string renamed = encode(DNSRecovery{"Home Wi-Fi", {"9.9.9.9"}, takeover, "8A5F-WIFI"});
    EXPECT_EQ(journalText(), renamed);
    EXPECT_EQ(attributesOfItem(journal)->permissions, 0600u);

    rename("8A5F-WIFI", "Wi-Fi");
    // Just the log of journal texts needs clearing: the tick above ran no command, so tools.calls
    // is still empty and position 0 in both is the restore's first read. By then the journal must
    // already have the name that the command uses.
    tools.journalAtCall.clear();
    make().restore();
    EXPECT_EQ(tools.journalAtCall.at(0), encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, "8A5F-WIFI"}));
    EXPECT_EQ(tools.calls.at(0), "networksetup -getdnsservers Wi-Fi");
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"9.9.9.9"});
}

// A journal whose service's identifier is still listed is never dropped:
// whatever keeps it from being found or read now may pass.
TEST_F(SystemDNSTest, AJournalWhoseServiceStillExistsIsKeptWhenItCannotBeRestored) {
    const struct {
        const char* name;
        std::function<void(SystemDNSTest&)> change;
        const char* error;
    } cases[] = {
        {"preferences unreadable", [](SystemDNSTest& t) { t.preferences.clear(); }, noPrimary},
        {"services not a dictionary", [](SystemDNSTest& t) { t.preferences["NetworkServices"] = Json::array(); },
         noPrimary},
        {"the service without a name",
         [](SystemDNSTest& t) { t.preferences["NetworkServices"]["8A5F-WIFI"].erase("UserDefinedName"); }, noPrimary},
        {"the service not a dictionary",
         [](SystemDNSTest& t) { t.preferences["NetworkServices"]["8A5F-WIFI"] = "Wi-Fi"; }, noPrimary},
        {"unknown to networksetup", [](SystemDNSTest& t) { t.tools.services.erase("Wi-Fi"); }, failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshWiFi();
        make().activate();
        const std::string recorded = journalText();
        c.change(*this);
        // This compares pointers and not text. It works because the table stores the constant
        // failed itself; the same words written out again as a literal could have another address
        // and select the wrong code. The 4 is networksetup's status for a name it does not know,
        // and noPrimary comes with 1.
        EXPECT_EQ(failure([&] { make().restore(); }), std::string(c.error) + (c.error == failed ? " (4)" : " (1)"));
        EXPECT_EQ(journalText(), recorded);
    }
}

TEST_F(SystemDNSTest, FailingFlushesAreIgnored) {
    tools.flushesFail = true;
    make().activate();
    EXPECT_EQ(tools.services["Wi-Fi"], takeover);
    // The failure is set relative to the commands already logged, since positions count from the
    // first one. A restore reads, writes, reads back and then runs dscacheutil, hence 4 more than
    // the present size.
    tools.failing[static_cast<int>(tools.calls.size()) + 4] = 1;  // dscacheutil of the restore
    make().restore();
    EXPECT_EQ(journalText(), "<absent>");
}

TEST_F(SystemDNSTest, WithoutAPrimaryServiceNothingIsTouched) {
    const struct {
        const char* name;
        std::function<void(SystemDNSTest&)> change;
    } cases[] = {
        {"no global state", [](SystemDNSTest& t) { t.store.clear(); }},
        {"state not a dictionary", [](SystemDNSTest& t) { t.store["State:/Network/Global/IPv4"] = "8A5F-WIFI"; }},
        {"no primary service", [](SystemDNSTest& t) { t.store["State:/Network/Global/IPv4"] = Json::object(); }},
        {"primary service not text",
         [](SystemDNSTest& t) {
             t.store["State:/Network/Global/IPv4"] = {{"PrimaryService", 7}};
         }},
        {"no preferences", [](SystemDNSTest& t) { t.preferences.clear(); }},
        {"services not a dictionary", [](SystemDNSTest& t) { t.preferences["NetworkServices"] = Json::array(); }},
        {"unknown service", [](SystemDNSTest& t) { t.makePrimary("0000-GONE"); }},
        {"service not a dictionary", [](SystemDNSTest& t) { t.preferences["NetworkServices"]["8A5F-WIFI"] = "Wi-Fi"; }},
        {"service without a name",
         [](SystemDNSTest& t) { t.preferences["NetworkServices"]["8A5F-WIFI"].erase("UserDefinedName"); }},
        {"name not text",
         [](SystemDNSTest& t) { t.preferences["NetworkServices"]["8A5F-WIFI"]["UserDefinedName"] = true; }},
    };
    for (const auto& c : cases) {
        SystemDNSTest& fixture = *this;
        // Each change breaks one link of the lookup, which goes from the primary service's
        // identifier in store to its name in preferences. Both maps are put back after each case
        // so that the next one breaks its own link alone. The name is needed before the first
        // command, which is why no command and no journal may appear.
        const auto savedStore = store;
        const auto savedPreferences = preferences;
        c.change(fixture);
        EXPECT_EQ(failure([&] { make().activate(); }), std::string(noPrimary) + " (1)") << c.name;
        store = savedStore;
        preferences = savedPreferences;
    }
    EXPECT_THAT(tools.calls, IsEmpty());
    EXPECT_EQ(journalText(), "<absent>");
}

// The contents range from broken or empty text over an absent or wrongly typed member to bytes
// that are not UTF-8. activate() has to refuse as well as restore(): a file that cannot be read
// may still be the sole record of the user's servers, and a new takeover would write over it.
TEST_F(SystemDNSTest, AnUndecodableJournalBlocksEverythingAndIsNeverOverwritten) {
    const std::string contents[] = {"{", "", R"({"service":"Wi-Fi","original":[]})",
                                    R"({"service":"Wi-Fi","original":[1],"owned":[]})", "\xFF\xFE"};
    for (const std::string& content : contents) {
        SCOPED_TRACE(content);
        createDirectories(journal.parent_path(), 0700);
        testing::writeFile(journal, content);
        SystemDNS dns = make();
        EXPECT_EQ(failure([&] { dns.restore(); }).rfind("NSCocoaErrorDomain", 0), 0u);
        EXPECT_EQ(failure([&] { dns.activate(); }).rfind("NSCocoaErrorDomain", 0), 0u);
        EXPECT_EQ(journalText(), content);
    }
    fs::remove(journal);
    fs::create_directory(journal);
    EXPECT_EQ(failure([&] { make().restore(); }).rfind("NSCocoaErrorDomain", 0), 0u) << "an unreadable journal";
    EXPECT_THAT(tools.calls, IsEmpty());
}

// Whatever is planted at the journal's path that is not a small regular file
// blocks every takeover and is left as it is. Each holds, or leads to, a
// record that would put the user's servers back if it were followed, waited
// for or read whole.
TEST_F(SystemDNSTest, AnythingButASmallRegularFileBlocksEverything) {
    tools.services["Wi-Fi"] = takeover;
    const std::string record = encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, std::nullopt});
    // Spaces after a JSON value are allowed, so this is still a valid record and its size alone,
    // maxJournalBytes + 1, is the reason to refuse it. The end of the test takes one space away,
    // and the same record is then read and followed.
    const std::string padded = record + std::string(maxJournalBytes + 1 - record.size(), ' ');
    createDirectories(journal.parent_path(), 0700);
    testing::writeFile(directory / "elsewhere.json", record);
    std::optional<testing::PlantedFifo> fifo;
    const struct {
        const char* name;
        std::function<void()> plant;
        FileType type;
    } cases[] = {
        {"a FIFO", [&] { fifo.emplace(journal, record); }, FileType::other},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", journal); }, FileType::symbolicLink},
        {"a link to a valid journal", [&] { fs::create_symlink(directory / "elsewhere.json", journal); },
         FileType::symbolicLink},
        {"a dangling link", [&] { fs::create_symlink(directory / "nowhere", journal); }, FileType::symbolicLink},
        {"a directory", [&] { fs::create_directory(journal); }, FileType::directory},
        {"one byte over the bound", [&] { testing::writeFile(journal, padded); }, FileType::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        SystemDNS dns = make();
        // The prefix includes the blank and the bracket that failure() puts after the text, so the
        // error's text must be exactly that domain, whatever its code is.
        EXPECT_EQ(failure([&] { dns.restore(); }).rfind("NSCocoaErrorDomain (", 0), 0u);
        EXPECT_EQ(failure([&] { dns.activate(); }).rfind("NSCocoaErrorDomain (", 0), 0u);
        const auto item = attributesOfItem(journal);
        EXPECT_TRUE(item && item->type == c.type) << "left as it was";
        fifo.reset();
        // remove_all deletes a link itself and not what it leads to, so the device and
        // elsewhere.json survive the loop and the record there can still be compared afterwards.
        fs::remove_all(journal);
    }
    EXPECT_THAT(tools.calls, IsEmpty());
    EXPECT_EQ(tools.services["Wi-Fi"], takeover);
    EXPECT_EQ(testing::readFile(directory / "elsewhere.json"), record);

    testing::writeFile(journal, padded.substr(0, maxJournalBytes));
    make().restore();
    EXPECT_EQ(tools.services["Wi-Fi"], Servers{"9.9.9.9"}) << "a journal of exactly the bound is read";
    EXPECT_EQ(journalText(), "<absent>");
}

// A daemon killed at any command of activate or restore leaves a journal
// that the next restore resolves: the user's servers come back, or stay,
// and the journal goes.
TEST_F(SystemDNSTest, RecoversFromACrashAtEveryCommand) {
    const Servers users{"9.9.9.9", "149.112.112.112"};
    // Sets everything up anew, runs the operation up to the planned crash, and then lets a fresh
    // object restore. Take activate: killed before command 2, the journal exists but the service
    // still has the user's servers, so the restore leaves them; killed after command 2, it finds
    // the pair and writes the original two addresses back.
    const auto crashAndRecover = [&](const char* operation, int command, bool afterActing) {
        SCOPED_TRACE(std::string(operation) + (afterActing ? " after" : " before") + " command " +
                     std::to_string(command));
        fs::remove_all(journal.parent_path());
        tools = FakeTools(journal);
        tools.services["Wi-Fi"] = users;
        preferences = macPreferences();
        store["State:/Network/Global/IPv4"]["PrimaryService"] = "8A5F-WIFI";
        const std::string_view name(operation);
        std::string wifi = "Wi-Fi";
        if (name != "activate") make().activate();
        if (name == "restore after a rename" || name == "move after a rename") {
            rename("8A5F-WIFI", wifi = "Home Wi-Fi");
            if (name == "move after a rename") makePrimary("1C2D-ETH");
        }
        (afterActing ? tools.crashAfter : tools.crashBefore) = static_cast<int>(tools.calls.size()) + command;

        SystemDNS crashed = make();
        if (name == "activate")
            EXPECT_THROW(crashed.activate(), DNSCrash);
        else if (name == "move after a rename")
            EXPECT_THROW(crashed.followPrimaryService(), DNSCrash);
        else
            EXPECT_THROW(crashed.restore(), DNSCrash);
        // Zero plans no crash. Left set, the plan could still stop the restore that follows, which
        // has to run to its end.
        tools.crashBefore = tools.crashAfter = 0;

        make().restore();
        EXPECT_EQ(tools.services[wifi], users);
        EXPECT_EQ(tools.services["Ethernet"], Servers{"192.168.1.1"});
        EXPECT_EQ(journalText(), "<absent>");
    };
    // Both operations consist of five commands: read, write, read back and two flushes. Should one
    // gain or lose a command, this bound has to change with it, or the new command goes untested
    // or no crash occurs at all.
    for (int command = 1; command <= 5; ++command) {
        for (const char* operation : {"activate", "restore", "restore after a rename"}) {
            crashAndRecover(operation, command, false);
            crashAndRecover(operation, command, true);
        }
    }
    // The move restores the renamed service, then takes Ethernet over.
    for (int command = 1; command <= 10; ++command) {
        crashAndRecover("move after a rename", command, false);
        crashAndRecover("move after a rename", command, true);
    }
}

// A switch of cores on one service keeps the takeover only when the journal,
// the primary service and the preferences all still agree that the servers
// on it are the ones written; whatever it finds, it asks no program and
// leaves the journal as it is.
TEST_F(SystemDNSTest, TakeoverStandsOnlyWhileThePrimaryServiceHasTheServersWritten) {
    const std::string record = encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, "8A5F-WIFI"});
    createDirectories(journal.parent_path(), 0700);
    testing::writeFile(directory / "elsewhere.json", record);
    std::optional<testing::PlantedFifo> fifo;
    // Returns a reference into the preferences, so that the cases can assign to it or append.
    // Without the explicit return type the lambda would return a copy, and the changes would be
    // lost.
    const auto servers = [](SystemDNSTest& t) -> Json& {
        return t.preferences["NetworkServices"]["8A5F-WIFI"]["DNS"]["ServerAddresses"];
    };
    const auto replaceJournal = [](SystemDNSTest& t, const std::function<void()>& plant) {
        // The regular journal has to go first, since a directory, a FIFO or a link cannot be
        // created at a path that is taken.
        fs::remove(t.journal);
        plant();
    };
    const struct {
        const char* name;
        std::function<void(SystemDNSTest&)> change;
        bool stands;
    } cases[] = {
        {"as taken over", [](SystemDNSTest&) {}, true},
        {"the service renamed since", [](SystemDNSTest& t) { t.rename("8A5F-WIFI", "Home Wi-Fi"); }, true},
        {"another primary service", [](SystemDNSTest& t) { t.makePrimary("1C2D-ETH"); }, false},
        {"no primary service", [](SystemDNSTest& t) { t.store.clear(); }, false},
        {"servers changed by the user", [&](SystemDNSTest& t) { servers(t) = {"4.4.4.4"}; }, false},
        {"servers reordered",
         [&](SystemDNSTest& t) {
             servers(t) = {"8.8.8.8", "1.1.1.1"};
         },
         false},
        {"a server added", [&](SystemDNSTest& t) { servers(t).push_back("4.4.4.4"); }, false},
        {"a server not text",
         [&](SystemDNSTest& t) {
             servers(t) = {"1.1.1.1", 8};
         },
         false},
        {"servers cleared", [](SystemDNSTest& t) { t.preferences["NetworkServices"]["8A5F-WIFI"].erase("DNS"); },
         false},
        {"preferences unreadable", [](SystemDNSTest& t) { t.preferences.clear(); }, false},
        {"journal without an identifier",
         [](SystemDNSTest& t) {
             // The servers on the service are still ours, but the primary service is known by its
             // identifier, and this record has none to compare with it. The answer is then no,
             // rather than a guess by name.
             t.writeJournal({"Wi-Fi", {"9.9.9.9"}, takeover, std::nullopt});
         },
         false},
        {"no journal", [](SystemDNSTest& t) { fs::remove(t.journal); }, false},
        {"journal undecodable", [](SystemDNSTest& t) { testing::writeFile(t.journal, "{"); }, false},
        {"a directory at the journal's path",
         [&](SystemDNSTest& t) { replaceJournal(t, [&] { fs::create_directory(t.journal); }); }, false},
        {"a FIFO at the journal's path",
         [&](SystemDNSTest& t) { replaceJournal(t, [&] { fifo.emplace(t.journal, record); }); }, false},
        {"a link to a valid journal",
         [&](SystemDNSTest& t) {
             replaceJournal(t, [&] { fs::create_symlink(t.directory / "elsewhere.json", t.journal); });
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshWiFi();
        makePrimary("8A5F-WIFI");
        // Lets the fake enter the servers it sets into the preferences, where takeoverStands()
        // must find them since it may not ask networksetup. This has to come after freshWiFi(),
        // which replaces the fake, and before activate(), which sets the servers.
        tools.preferences = &preferences;
        make().activate();
        // Every case starts from a takeover that stands, so that a false answer is due to the
        // case's own change.
        ASSERT_EQ(journalText(), record);
        c.change(*this);
        tools.calls.clear();
        const auto before = attributesOfItem(journal);
        // Read after the change, so this is the text as the case left it, undecodable or not.
        // Anything but a regular file is left out: opening a FIFO to read could wait for a writer,
        // and a directory has no text.
        const std::string recorded = before && before->type == FileType::regular ? journalText() : "";

        EXPECT_EQ(make().takeoverStands(), c.stands);
        EXPECT_THAT(tools.calls, IsEmpty());
        if (!recorded.empty()) {
            EXPECT_EQ(journalText(), recorded) << "nothing is written";
        }
        fifo.reset();
        fs::remove_all(journal);
    }
}

// A journal of an earlier version gains the identifier of its service, and
// from then on follows a rename that would otherwise lose it.
TEST_F(SystemDNSTest, IdentifyServiceGivesAJournalByNameItsServicesIdentifier) {
    const struct {
        const char* name;
        std::string text;
    } journals[] = {
        {"without an identifier", encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, std::nullopt})},
        {"with an identifier not text",
         R"({"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"],"serviceID":null})"},
    };
    for (const auto& j : journals) {
        SCOPED_TRACE(j.name);
        freshWiFi();
        tools.services["Wi-Fi"] = takeover;
        createDirectories(journal.parent_path(), 0700);
        testing::writeFile(journal, j.text);

        // True means that the journal was rewritten with the identifier. The second call finds one
        // already there, gives false and leaves the text as it is.
        EXPECT_TRUE(make().identifyService());
        const std::string identified = encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, "8A5F-WIFI"});
        EXPECT_EQ(journalText(), identified);
        EXPECT_EQ(attributesOfItem(journal)->permissions, 0600u);
        EXPECT_FALSE(make().identifyService()) << "once";
        EXPECT_EQ(journalText(), identified);
        EXPECT_THAT(tools.calls, IsEmpty());

        // By its name alone the record would now count as belonging to a service that is gone and
        // be dropped, with the pair left on Home Wi-Fi. Going by the identifier just added, the
        // restore finds the service and returns 9.9.9.9.
        rename("8A5F-WIFI", "Home Wi-Fi");
        make().restore();
        EXPECT_EQ(tools.services["Home Wi-Fi"], Servers{"9.9.9.9"});
        EXPECT_EQ(journalText(), "<absent>");
    }
}

TEST_F(SystemDNSTest, IdentifyServiceLeavesAloneAJournalItCannotPlace) {
    const std::string byName = encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, std::nullopt});
    const struct {
        const char* name;
        std::string journal;  // empty: none
        std::function<void(SystemDNSTest&)> change;
    } cases[] = {
        {"the name in two locations", byName,
         [](SystemDNSTest& t) {
             // Two identifiers now share the name Wi-Fi, and the record does not say which was
             // taken over. A wrong choice would later send the user's servers to the other
             // service, so none is made.
             t.preferences["NetworkServices"]["77AA-OFFICE"] = {{"UserDefinedName", "Wi-Fi"}};
         }},
        {"no service of the name", byName, [](SystemDNSTest& t) { t.rename("8A5F-WIFI", "Home Wi-Fi"); }},
        {"already identified", encode(DNSRecovery{"Wi-Fi", {"9.9.9.9"}, takeover, "0000-OLD"}), [](SystemDNSTest&) {}},
        {"preferences unreadable", byName, [](SystemDNSTest& t) { t.preferences.clear(); }},
        {"services not a dictionary", byName,
         [](SystemDNSTest& t) { t.preferences["NetworkServices"] = Json::array(); }},
        {"journal undecodable", R"({"service":"Wi-Fi","original":[]})", [](SystemDNSTest&) {}},
        {"no journal", "", [](SystemDNSTest&) {}},
        {"a directory at the journal's path", "",
         [](SystemDNSTest& t) {
             createDirectories(t.journal.parent_path(), 0700);
             fs::create_directory(t.journal);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshWiFi();
        fs::remove_all(journal);
        if (!c.journal.empty()) {
            createDirectories(journal.parent_path(), 0700);
            testing::writeFile(journal, c.journal);
        }
        c.change(*this);
        const auto before = attributesOfItem(journal);

        // The two checks work together: identifyService() has to give false, and it must do so
        // without throwing, even for a journal that restore() would refuse with an error.
        EXPECT_EQ(failure([&] { EXPECT_FALSE(make().identifyService()); }), "succeeded");
        EXPECT_THAT(tools.calls, IsEmpty());
        const auto after = attributesOfItem(journal);
        EXPECT_EQ(after.has_value(), before.has_value());
        if (after && after->type == FileType::regular) {
            EXPECT_EQ(journalText(), c.journal);
        }
    }
}

TEST(DNSServerLines, KeepsWholeLineAddressesOnly) {
    // A line counts just when the whole of it is an address; blanks around it, a zone such as %en0
    // or an octet like 01 or 256 drop it, while order, case and duplicates are kept. Besides the
    // usual line ends, vertical tab, form feed, U+0085, U+2028 and U+2029 separate lines. Some
    // literals are split because a hex escape would swallow the digits after it, and the length 10
    // keeps the NUL inside the string.
    const struct {
        std::string output;
        Servers expected;
    } cases[] = {
        {"1.1.1.1\n\n8.8.8.8\n", {"1.1.1.1", "8.8.8.8"}},
        {"There aren't any DNS Servers set on Wi-Fi.\n", {}},
        {"1.1.1.1\r\n8.8.8.8\r", {"1.1.1.1", "8.8.8.8"}},
        {"1.1.1.1\v2.2.2.2\f3.3.3.3", {"1.1.1.1", "2.2.2.2", "3.3.3.3"}},
        {"1.1.1.1\xC2\x85"
         "2001:db8::1\xE2\x80\xA8::1\xE2\x80\xA9"
         "4.4.4.4",
         {"1.1.1.1", "2001:db8::1", "::1", "4.4.4.4"}},
        {" 1.1.1.1\n1.1.1.1 \n\t8.8.8.8\n", {}},
        {"fe80::1%en0\n2001:DB8::A\n", {"2001:DB8::A"}},
        {"1.1.1.1\n1.1.1.1\n", {"1.1.1.1", "1.1.1.1"}},
        {"01.1.1.1\n1.1.1\n1.1.1.1.1\n256.1.1.1\nexample.com\n", {}},
        {std::string("1.1.1.1\0x\n", 10) + "8.8.8.8", {"8.8.8.8"}},
        {"\xEF\xBF\xBD"
         "1.1.1.1\n",
         {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dnsServerLines(c.output), c.expected) << c.output;
}

TEST(DNSRecovery, RoundTripsAndDecodesOnlyWellTypedJournals) {
    const DNSRecovery record{"Wi-Fi \"Home\"/5G", {"9.9.9.9"}, {"1.1.1.1", "8.8.8.8"}, std::nullopt};
    EXPECT_EQ(encode(record),
              R"({"service":"Wi-Fi \"Home\"/5G","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"]})");
    EXPECT_EQ(decodeDNSRecovery(encode(record)), record);
    EXPECT_EQ(decodeDNSRecovery(R"({"owned":[],"extra":{"a":1},"original":[],"service":"W\/i\u002dFi"})"),
              (DNSRecovery{"W/i-Fi", {}, {}, std::nullopt}))
        << "a journal without an identifier, and a member no reader knows";
    const DNSRecovery identified{"Wi-Fi", {"9.9.9.9"}, takeover, "3F9A1C52-7D4E"};
    EXPECT_EQ(
        encode(identified),
        R"({"service":"Wi-Fi","original":["9.9.9.9"],"owned":["1.1.1.1","8.8.8.8"],"serviceID":"3F9A1C52-7D4E"})");
    EXPECT_EQ(decodeDNSRecovery(encode(identified)), identified);
    // An identifier of the wrong type does not make the record unusable, unlike the other three
    // members. It reads as none, so the user's servers can still be found by the service's name.
    for (const char* identifier : {"7", R"({"id":"3F9A1C52-7D4E"})", "null", R"(["3F9A1C52-7D4E"])"}) {
        EXPECT_EQ(decodeDNSRecovery(std::string(R"({"service":"Wi-Fi","original":[],"owned":[],"serviceID":)") +
                                    identifier + "}"),
                  (DNSRecovery{"Wi-Fi", {}, {}, std::nullopt}))
            << "an identifier that is not text reads as none: " << identifier;
    }

    // The two codes tell the kinds of refusal apart: 4864 where the text is no JSON or its top
    // level is no object, 4865 where it is an object but a required member is absent or has the
    // wrong type.
    const struct {
        const char* name;
        std::string text;
        int code;
    } refused[] = {
        {"no owned", R"({"service":"Wi-Fi","original":[]})", 4865},
        {"number in original", R"({"service":"Wi-Fi","original":[1],"owned":[]})", 4865},
        {"service not text", R"({"service":null,"original":[],"owned":[]})", 4865},
        {"owned not an array", R"({"service":"Wi-Fi","original":[],"owned":"1.1.1.1"})", 4865},
        {"array", R"([])", 4864},
        {"not JSON", "service=Wi-Fi", 4864},
        {"empty", "", 4864},
    };
    for (const auto& c : refused) {
        try {
            decodeDNSRecovery(c.text);
            // Reached just when decoding did not throw. Without it, a text that was wrongly
            // accepted would pass the loop unnoticed.
            ADD_FAILURE() << c.name << " decoded";
        } catch (const Error& error) {
            EXPECT_EQ(error.text, "NSCocoaErrorDomain") << c.name;
            EXPECT_EQ(error.code, c.code) << c.name;
        }
    }
}

}  // namespace
}  // namespace velmorandi
