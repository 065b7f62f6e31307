/*
 * Drives the protection state machine through launches, ends, switches, crashes and reboots, and
 * checks the outcome in the reported state, the fake kernel's routing table and the journals on
 * disk. make() replaces the routes and the lifecycle, while the directory, the kernel and the
 * clock live on in the fixture. A second make() therefore stands for a relaunch of the service,
 * and a boot string other than the journaled one for a reboot. In the tests of a relaunch
 * recover() comes right after make(), before any other event.
 */
#include "service/protection_lifecycle.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/routes/route_fakes.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/limits.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using State = ProtectionLifecycle::State;
using Found = ProtectionLifecycle::Found;
using testing::blackholeReport;

constexpr uid_t maraUid = 501;
const std::set<std::string> everyBlackhole{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
// The same four prefixes as the exact bytes of the routes journal. The file is compared as text,
// so the order and the absence of spaces count.
const std::string journalOfFour = R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])";

// The lifecycle over a fake kernel routing table, in a temporary service
// directory, on a boot of a known identity.
class ProtectionLifecycleTest : public ::testing::Test {
protected:
    ProtectionLifecycleTest() : kernel(directory / "switch-routes.json") {}

    ProtectionLifecycle& make(const std::string& boot = "boot-1") {
        // The lifecycle was built on *routes, and the next statement destroys the old routes, so
        // the lifecycle has to go first.
        lifecycle.reset();
        routes = std::make_unique<TransitionRoutes>(directory / "switch-routes.json",
                                                    [this](const auto& arguments) { return kernel(arguments); });
        // The clock is read through a lambda, so a test moves time for a live lifecycle by adding
        // to `now`. The record keeps only each line's text; its level and facts are dropped.
        lifecycle = std::make_unique<ProtectionLifecycle>(
            *routes, directory / "switch-protection.json", boot, [this] { return now; },
            [this](const RecordLine& line, std::initializer_list<LogFact>) { record.emplace_back(line.text); });
        return *lifecycle;
    }

    // The journal of whose protection it is, as a value; null when absent.
    Json recorded() const {
        const fs::path path = directory / "switch-protection.json";
        return itemExists(path) ? readJSON(testing::readFile(path)) : Json();
    }
    std::string recordedState() const {
        const Json journal = recorded();
        return journal.is_null() ? "absent" : journal["state"].get<std::string>();
    }
    std::set<std::string> blackholes() const { return kernel.ours(); }

    void journal(const std::string& routesJournal, const Json& protection) {
        testing::writeFile(directory / "switch-routes.json", routesJournal);
        if (!protection.is_null()) testing::writeFile(directory / "switch-protection.json", protection.dump());
    }

    // Declared before `kernel`, which is built from a path inside it, and so destroyed after it.
    testing::TemporaryDirectory directory;
    testing::FakeRoute kernel;
    std::unique_ptr<TransitionRoutes> routes;
    std::unique_ptr<ProtectionLifecycle> lifecycle;
    ProtectionLifecycle::Clock::time_point now = ProtectionLifecycle::Clock::time_point(std::chrono::hours(500'000));
    std::vector<std::string> record;
};

// Every state, reached as the daemon reaches it.
void reach(ProtectionLifecycle& lifecycle, State state, bool failClosedIncoming = false) {
    // `failClosedIncoming` matters for forSwitch alone. Each path assumes a lifecycle fresh from
    // make(), in state none.
    switch (state) {
        case State::none:
            return;
        case State::armed:
            lifecycle.arm(maraUid);
            // arm() lays the blackholes and launched() then reports a fail-closed core over them,
            // which is what lets coreEnded() turn the state into held.
            lifecycle.launched(maraUid, true);
            return;
        case State::forSwitch:
            lifecycle.beginSwitch(maraUid, "a switch");
            lifecycle.stopped();
            // A launch during a switch does not change the state, yet its flag decides what
            // follows: with true, coreEnded() gives held and finishSwitch() gives armed; with
            // false they give forSwitch and none.
            lifecycle.launched(maraUid, failClosedIncoming);
            return;
        case State::held:
            reach(lifecycle, State::armed);
            lifecycle.coreEnded();
            return;
    }
}

TEST_F(ProtectionLifecycleTest, EveryTransition) {
    const struct {
        State from;
        bool failClosedIncoming;
        const char* event;
        std::function<void(ProtectionLifecycle&)> run;
        State to;
        bool laid;  // all four blackholes in the kernel afterwards; none otherwise
    } transitions[] = {
        {State::none, false, "arm", [](auto& l) { l.arm(maraUid); }, State::armed, true},
        {State::none, false, "beginSwitch", [](auto& l) { l.beginSwitch(maraUid, "t"); }, State::forSwitch, true},
        {State::none, false, "a plain launch", [](auto& l) { l.launched(maraUid, false); }, State::none, false},
        {State::none, false, "stopped", [](auto& l) { l.stopped(); }, State::none, false},
        {State::none, false, "coreEnded", [](auto& l) { l.coreEnded(); }, State::none, false},
        {State::none, false, "finishSwitch", [](auto& l) { l.finishSwitch("t"); }, State::none, false},
        {State::none, false, "release", [](auto& l) { l.release("t"); }, State::none, false},

        {State::armed, false, "beginSwitch", [](auto& l) { l.beginSwitch(maraUid, "t"); }, State::forSwitch, true},
        {State::armed, false, "stopped: its blackholes held no switch", [](auto& l) { l.stopped(); }, State::none,
         false},
        {State::armed, false, "coreEnded", [](auto& l) { l.coreEnded(); }, State::held, true},
        {State::armed, false, "finishSwitch keeps them under it", [](auto& l) { l.finishSwitch("t"); }, State::armed,
         true},
        {State::armed, false, "release", [](auto& l) { l.release("t"); }, State::none, false},

        {State::forSwitch, false, "arm: the new core takes the switch over", [](auto& l) { l.arm(maraUid); },
         State::forSwitch, true},
        {State::forSwitch, false, "a plain core's end", [](auto& l) { l.coreEnded(); }, State::forSwitch, true},
        {State::forSwitch, true, "a fail-closed core's end", [](auto& l) { l.coreEnded(); }, State::held, true},
        {State::forSwitch, false, "stopped", [](auto& l) { l.stopped(); }, State::forSwitch, true},
        {State::forSwitch, true, "stopped on purpose: no hold after it",
         [](auto& l) {
             // stopped() marks the end that follows as asked for. Without it the same core's end
             // gives held, as the row "a fail-closed core's end" shows.
             l.stopped();
             l.coreEnded();
         },
         State::forSwitch, true},
        {State::forSwitch, false, "finishSwitch", [](auto& l) { l.finishSwitch("t"); }, State::none, false},
        {State::forSwitch, true, "finishSwitch of a fail-closed core", [](auto& l) { l.finishSwitch("t"); },
         State::armed, true},
        {State::forSwitch, false, "release", [](auto& l) { l.release("t"); }, State::none, false},

        {State::held, false, "a launch: a switch", [](auto& l) { l.launched(maraUid, false); }, State::forSwitch, true},
        {State::held, false, "stopped", [](auto& l) { l.stopped(); }, State::held, true},
        {State::held, false, "coreEnded", [](auto& l) { l.coreEnded(); }, State::held, true},
        {State::held, false, "beginSwitch", [](auto& l) { l.beginSwitch(maraUid, "t"); }, State::held, true},
        {State::held, false, "arm", [](auto& l) { l.arm(maraUid); }, State::held, true},
        {State::held, false, "release", [](auto& l) { l.release("t"); }, State::none, false},
    };
    for (const auto& t : transitions) {
        SCOPED_TRACE(std::string(stateName(t.from)) + (t.failClosedIncoming ? " (fail-closed)" : "") + ": " + t.event);
        // Both journals and the kernel's routes outlive make(), so what one row left would become
        // the next row's start. remove_all accepts a path that does not exist.
        fs::remove_all(directory / "switch-routes.json");
        fs::remove_all(directory / "switch-protection.json");
        kernel.routes.clear();
        ProtectionLifecycle& lifecycle = make();
        reach(lifecycle, t.from, t.failClosedIncoming);
        ASSERT_EQ(lifecycle.state(), t.from);

        t.run(lifecycle);
        EXPECT_EQ(lifecycle.state(), t.to);
        EXPECT_EQ(blackholes(), t.laid ? everyBlackhole : std::set<std::string>{});
        EXPECT_EQ(lifecycle.whole(), t.laid);
        EXPECT_EQ(recordedState(), t.to == State::none ? "absent" : std::string(stateName(t.to)));
        // The routes journal exists in every state but none, armed included: a relaunch has to
        // find there which blackholes may be in the kernel.
        EXPECT_EQ(itemExists(directory / "switch-routes.json"), t.to != State::none);
        if (t.to != State::none) {
            EXPECT_EQ(recorded()["owner"], maraUid);
        }
        // An armed core has all four blackholes laid and still is not holding: they lie under its
        // own routes, which carry the traffic.
        EXPECT_EQ(lifecycle.holding(), t.to == State::forSwitch || t.to == State::held);
        EXPECT_EQ(lifecycle.heldFor().has_value(), t.to == State::held);
    }
}

// A fail-closed core's end is held however little of its protection the
// kernel still has: what is missing is laid again at once, and a tick lays
// what that could not.
TEST_F(ProtectionLifecycleTest, AHoldThatCannotBeMadeWholeIsHeldAllTheSame) {
    ProtectionLifecycle& lifecycle = make();
    reach(lifecycle, State::armed);
    // One of the four vanishes behind the lifecycle's back and the kernel refuses to take it
    // again, so coreEnded() can restore no more than three.
    kernel.routes.erase("128.0.0.0/1");
    kernel.refuseAdd.insert("128.0.0.0/1");

    const auto hold = lifecycle.coreEnded();
    EXPECT_TRUE(hold.held);
    ASSERT_TRUE(hold.failure);
    EXPECT_EQ(hold.failure->text, "TUN 切换保护路由不完整，未停止原连接");
    EXPECT_EQ(lifecycle.state(), State::held);
    EXPECT_TRUE(lifecycle.holding()) << "a stop of the watchdog or a heartbeat keeps it";
    EXPECT_FALSE(lifecycle.whole());
    EXPECT_EQ(testing::readFile(directory / "switch-routes.json"), journalOfFour);

    kernel.refuseAdd.clear();
    lifecycle.retry();
    EXPECT_EQ(blackholes(), everyBlackhole);
    EXPECT_THAT(record, ::testing::Contains("Laid again the blackholes missing from the kernel"));
    // With the calls cleared, an empty list after retry() proves that it ran no route command, not
    // even a look-up.
    kernel.calls.clear();
    lifecycle.retry();
    EXPECT_TRUE(kernel.calls.empty()) << "nothing owed any more";
}

// All four routes stay in the fake kernel; only one look at them fails. Failures are keyed by the
// number of the call, so after the n calls made so far, entry n + 1 strikes the first call of
// coreEnded().
TEST_F(ProtectionLifecycleTest, ALookThatFailsOnceLaysAgainWhatItMissed) {
    ProtectionLifecycle& lifecycle = make();
    reach(lifecycle, State::armed);
    // The next look-up fails as a route command killed would.
    kernel.failing[static_cast<int>(kernel.calls.size()) + 1] = 1;
    const auto hold = lifecycle.coreEnded();
    EXPECT_TRUE(hold.held);
    EXPECT_FALSE(hold.failure) << "the add found the route there, and the second look confirmed it";
    EXPECT_EQ(blackholes(), everyBlackhole);
}

// Blackholes of someone else's: nothing is journaled, so nothing can be
// held; the core runs, its end tries once more, and then it is a dead core.
TEST_F(ProtectionLifecycleTest, ACoreWhoseBlackholesCannotBeLaidIsNotHeld) {
    kernel.routes["::/1"] = blackholeReport("::/1");
    ProtectionLifecycle& lifecycle = make();
    EXPECT_THROW(lifecycle.arm(maraUid), Error);
    // The core runs although arm() threw. The state stays none, but the lifecycle remembers that
    // the core is fail-closed, and this is what makes its end try to lay the blackholes again.
    lifecycle.launched(maraUid, true);
    EXPECT_EQ(lifecycle.state(), State::none);
    EXPECT_TRUE(lifecycle.failClosedCore());
    const auto hold = lifecycle.coreEnded();
    EXPECT_FALSE(hold.held);
    EXPECT_TRUE(hold.failure);
    EXPECT_EQ(lifecycle.state(), State::none);
    EXPECT_EQ(blackholes(), (std::set<std::string>{"::/1"}));
    EXPECT_EQ(recordedState(), "absent");
}

// The recorded boot against the current one decides the outcome. Recorded boot-1 and running on
// boot-1 means a crash: a switch is kept and an armed core becomes a hold. Recorded boot-1 and
// running on boot-2 means a reboot: a plain switch is released, while a fail-closed switch, an
// armed core and a hold all end up held with the blackholes laid anew.
TEST_F(ProtectionLifecycleTest, StartUpTellsACrashFromAReboot) {
    const Json switchOf501{{"state", "switch"}, {"owner", maraUid}, {"failClosed", false}, {"boot", "boot-1"}};
    const auto with = [](Json journal, const char* key, Json value) {
        journal[key] = std::move(value);
        return journal;
    };
    const struct {
        const char* name;
        std::string routesJournal;
        Json protection;  // null: no file
        std::set<std::string> inKernel;
        std::string boot;
        Found found;
        State state;
        bool owned;
        // All four blackholes afterwards, or none. In the unreadable row none is laid though the
        // state is forSwitch, because there is no list to lay them from.
        bool laid;
    } cases[] = {
        {"nothing", "", nullptr, {}, "boot-1", Found::nothing, State::none, false, false},
        {"a switch, after a crash", journalOfFour, switchOf501, everyBlackhole, "boot-1", Found::kept, State::forSwitch,
         true, true},
        {"a switch, after a crash that struck while it began",
         journalOfFour,
         switchOf501,
         {"0.0.0.0/1"},
         "boot-1",
         Found::kept,
         State::forSwitch,
         true,
         true},
        {"an armed core, after a crash: the relaunch stopped it", journalOfFour, with(switchOf501, "state", "armed"),
         everyBlackhole, "boot-1", Found::kept, State::held, true, true},
        {"a hold, after a crash", journalOfFour, with(switchOf501, "state", "held"), everyBlackhole, "boot-1",
         Found::kept, State::held, true, true},
        {"a switch, after a reboot: released",
         journalOfFour,
         switchOf501,
         {},
         "boot-2",
         Found::releasedAfterReboot,
         State::none,
         false,
         false},
        {"a switch to a fail-closed core, after a reboot",
         journalOfFour,
         with(switchOf501, "failClosed", true),
         {},
         "boot-2",
         Found::heldAfterReboot,
         State::held,
         true,
         true},
        {"an armed core, after a reboot",
         journalOfFour,
         with(switchOf501, "state", "armed"),
         {},
         "boot-2",
         Found::heldAfterReboot,
         State::held,
         true,
         true},
        {"a hold, after a reboot",
         journalOfFour,
         with(switchOf501, "state", "held"),
         {},
         "boot-2",
         Found::heldAfterReboot,
         State::held,
         true,
         true},
        {"a boot that cannot be read: believed",
         journalOfFour,
         switchOf501,
         {},
         "",
         Found::kept,
         State::forSwitch,
         true,
         true},
        {"an earlier version's journal: a switch of nobody's",
         journalOfFour,
         nullptr,
         {},
         "boot-2",
         Found::kept,
         State::forSwitch,
         false,
         true},
        {"a record that cannot be believed: the same",
         journalOfFour,
         with(switchOf501, "owner", -1),
         {},
         "boot-1",
         Found::kept,
         State::forSwitch,
         false,
         true},
        {"an unreadable routes journal",
         "{",
         switchOf501,
         {},
         "boot-2",
         Found::unreadable,
         State::forSwitch,
         true,
         false},
        {"a record left without its routes", "", switchOf501, {}, "boot-1", Found::nothing, State::none, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory / "switch-routes.json");
        fs::remove_all(directory / "switch-protection.json");
        kernel.routes.clear();
        if (!c.routesJournal.empty()) testing::writeFile(directory / "switch-routes.json", c.routesJournal);
        if (!c.protection.is_null()) testing::writeFile(directory / "switch-protection.json", c.protection.dump());
        for (const auto& prefix : c.inKernel) kernel.routes[prefix] = blackholeReport(prefix);

        ProtectionLifecycle& lifecycle = make(c.boot);
        EXPECT_EQ(lifecycle.recover(), c.found);
        EXPECT_EQ(lifecycle.state(), c.state);
        EXPECT_EQ(lifecycle.owner() == maraUid, c.owned);
        EXPECT_EQ(blackholes(), c.laid ? everyBlackhole : std::set<std::string>{});
        EXPECT_FALSE(lifecycle.failClosedCore()) << "no core runs after a start-up";
        if (c.state == State::none) {
            EXPECT_FALSE(itemExists(directory / "switch-routes.json"));
            EXPECT_EQ(recordedState(), "absent");
        } else if (c.found != Found::unreadable && c.protection.is_object() && c.owned) {
            // The record has to show the state after recovery and not the one it was planted with:
            // armed on boot-1 reads held afterwards. The unreadable and ownerless rows are left
            // out of this check.
            EXPECT_EQ(recordedState(), stateName(c.state));
            EXPECT_EQ(recorded()["boot"], c.boot) << "journaled anew on this boot";
        }
    }
}

// A route of someone else's on one prefix, exactly where a blackhole goes:
// the other three are laid all the same, and the fourth once it is gone.
TEST_F(ProtectionLifecycleTest, OnePrefixThatCannotBeLaidKeepsNoOtherFromIt) {
    testing::writeFile(directory / "switch-routes.json", journalOfFour);
    testing::writeFile(directory / "switch-protection.json",
                       Json{{"state", "held"}, {"owner", maraUid}, {"failClosed", false}, {"boot", "boot-1"}}.dump());
    // A route of another kind on the very prefix, so blackholes() does not count it and the
    // blackhole cannot be laid there.
    kernel.routes["0.0.0.0/1"] = testing::defaultRouteReport("0.0.0.0/1");
    ProtectionLifecycle& lifecycle = make("boot-2");
    EXPECT_EQ(lifecycle.recover(), Found::heldAfterReboot);
    EXPECT_EQ(blackholes(), (std::set<std::string>{"128.0.0.0/1", "::/1", "8000::/1"}));
    kernel.routes.erase("0.0.0.0/1");
    lifecycle.retry();
    EXPECT_EQ(blackholes(), everyBlackhole);
}

// A switch whose release a crash cut short lists fewer than four; a
// fail-closed core launched into it, or a hold, gets all four.
TEST_F(ProtectionLifecycleTest, AFailClosedCoreOverAHalfReleasedSwitchGetsAllFour) {
    for (const bool reboot : {false, true}) {
        SCOPED_TRACE(reboot ? "a hold after a reboot" : "a fail-closed start");
        kernel.routes.clear();
        testing::writeFile(directory / "switch-routes.json", R"(["0.0.0.0/1"])");
        testing::writeFile(
            directory / "switch-protection.json",
            Json{{"state", reboot ? "held" : "switch"}, {"owner", maraUid}, {"failClosed", false}, {"boot", "boot-1"}}
                .dump());
        // On the same boot the one route that the release had not yet removed is still in the
        // kernel; after a reboot the table is empty.
        if (!reboot) kernel.routes["0.0.0.0/1"] = blackholeReport("0.0.0.0/1");
        ProtectionLifecycle& lifecycle = make(reboot ? "boot-2" : "boot-1");
        lifecycle.recover();
        if (!reboot) {
            EXPECT_EQ(blackholes(), (std::set<std::string>{"0.0.0.0/1"})) << "a switch is not widened again";
            // arm() widens a switch of one prefix to four, in the kernel and in the journal. In
            // the reboot round recover() does this by itself, because the state is held.
            lifecycle.arm(maraUid);
        }
        EXPECT_EQ(blackholes(), everyBlackhole);
        EXPECT_EQ(testing::readFile(directory / "switch-routes.json"),
                  R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])");
    }
}

// A switch that could not begin leaves the running core as it was: one
// whose blackholes could not be laid is still held when it dies, once they
// can be.
TEST_F(ProtectionLifecycleTest, ASwitchThatCannotBeginLeavesTheCoreFailClosed) {
    kernel.routes["::/1"] = blackholeReport("::/1");  // someone else's
    ProtectionLifecycle& lifecycle = make();
    EXPECT_THROW(lifecycle.arm(maraUid), Error);
    lifecycle.launched(maraUid, true);
    // The failed call must not clear the fail-closed mark. If it did, coreEnded() further down
    // would take the core for a plain one and leave the traffic unheld.
    EXPECT_THROW(lifecycle.beginSwitch(maraUid, "a start that replaces it"), Error);
    EXPECT_TRUE(lifecycle.failClosedCore());
    kernel.routes.erase("::/1");
    EXPECT_TRUE(lifecycle.coreEnded().held);
    EXPECT_EQ(blackholes(), everyBlackhole);
}

// Anything at the record's path but a small regular file is no record of
// ours: it is looked at without being followed or waited for, and the
// protection it would describe is kept as a switch of nobody's.
TEST_F(ProtectionLifecycleTest, ARecordThatIsNoRegularFileNamesNoOwner) {
    const fs::path record = directory / "switch-protection.json";
    // A record that would give state held and owner 501 if it were believed. The checks expect
    // forSwitch and no owner, which shows that it was not.
    const std::string valid =
        Json{{"state", "held"}, {"owner", maraUid}, {"failClosed", false}, {"boot", "boot-1"}}.dump();
    // A plain open of the FIFO for reading would wait for a writer and hang the test. The padded
    // record is still valid JSON, since trailing spaces are allowed, so its size alone rules it
    // out.
    const struct {
        const char* name;
        std::function<void()> plant;
    } shapes[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
        {"a link to a valid record",
         [&] {
             testing::writeFile(directory / "elsewhere.json", valid);
             fs::create_symlink(directory / "elsewhere.json", record);
         }},
        {"a directory", [&] { fs::create_directory(record); }},
        {"a valid record padded past the journal bound",
         [&] { testing::writeFile(record, valid + std::string(maxJournalBytes, ' ')); }},
        {"not JSON", [&] { testing::writeFile(record, "{\"state\":"); }},
        {"an owner past a user id",
         [&] {
             // 4294967296 is 2^32, one past the largest 32-bit value. Cut down to 32 bits it would
             // become 0, the uid of root.
             testing::writeFile(record, R"({"state":"held","owner":4294967296,"failClosed":false,"boot":"boot-1"})");
         }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // Takes away the link itself and not its target. The path has to be free, since mkfifo and
        // create_symlink fail on an existing one.
        fs::remove_all(record);
        kernel.routes.clear();
        testing::writeFile(directory / "switch-routes.json", journalOfFour);
        shape.plant();
        ProtectionLifecycle& lifecycle = make();
        EXPECT_EQ(lifecycle.recover(), Found::kept);
        EXPECT_EQ(lifecycle.state(), State::forSwitch);
        EXPECT_FALSE(lifecycle.owner());
        EXPECT_EQ(blackholes(), everyBlackhole);
    }
}

TEST_F(ProtectionLifecycleTest, AHoldCountsItsSecondsAcrossARelaunch) {
    ProtectionLifecycle& first = make();
    reach(first, State::held);
    now += std::chrono::seconds(40);
    EXPECT_EQ(first.heldFor(), std::chrono::seconds(40));
    // The old lifecycle is gone, so the new one has to learn from the files when the hold began:
    // 40 seconds before the relaunch and 2 after it give 42.
    ProtectionLifecycle& second = make();
    second.recover();
    now += std::chrono::seconds(2);
    EXPECT_EQ(second.heldFor(), std::chrono::seconds(42));
}

}  // namespace
}  // namespace velmorandi
