/*
 * Runs TransitionRoutes against a fake route command that holds a pretend kernel table, so each
 * test can compare three views of the same protection: the routes in the table, the journal on
 * disk and the prefixes held in memory. A typical test plants a journal or routes, arranges a
 * refusal, failure, hook or crash at a numbered command, runs begin or end, and then checks the
 * exact command sequence and what is left behind. The fake also notes the journal text at every
 * command, which is how the tests prove the order of journal writes against adds and deletes.
 * Command numbers start at 1, while the recorded lists are indexed from 0.
 */
#include "common/routes/transition_routes.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "common/routes/route_fakes.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/limits.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {

// Has to sit in velmorandi itself, outside the unnamed namespace: the friend declaration in
// TransitionRoutes names velmorandi::TransitionRoutesProbe, and a struct of that name in the
// unnamed namespace would be another type without access.
struct TransitionRoutesProbe {
    static bool owned(const TransitionRoutes& routes, std::string_view prefix) { return routes.owned(prefix); }
};

namespace {

namespace fs = std::filesystem;
using testing::Arguments;
using testing::blackholeReport;
using testing::Crash;
using testing::defaultRouteReport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeRoute;
using ::testing::IsEmpty;
using testing::report;

// The tests compare these texts whole with Error::text, so a change of wording has to be made on
// both sides. This one stands for a route command that itself failed; the error's code then
// carries the command's exit status.
constexpr const char* commandFailed = "TUN 切换保护路由操作失败，已保留当前网络保护";
// Expected from both begin and end when the journal cannot be trusted, before any route command
// has run.
constexpr const char* invalidJournal = "TUN 切换保护恢复记录无效，请修复服务";
// Expected when protection was already held and a journaled route could not be laid again.
constexpr const char* incompleteProtection = "TUN 切换保护路由不完整，未停止原连接";
// Expected when a prefix the journal lacks already has a route that looks like ours.
constexpr const char* occupied = "TUN 切换保护路由已被占用，未停止原连接";
// Expected when an add reported success but the look-up after it does not show our route.
constexpr const char* unconfirmed = "无法核实 TUN 切换保护路由，未停止原连接";
// Expected when begin failed and a delete during its rollback failed too, so some routes are still
// held.
constexpr const char* cleanupFailed = "TUN 切换保护准备失败，清理未完成，请修复服务";

// The order matters: begin adds in this order and end releases in the reverse one, and the
// expected command lists and journal texts below are written against it.
const std::vector<std::string> allFour{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

// Each test gets its own temporary directory, an empty fake and no state directory, so a first
// begin also has to create the directory that holds the journal.
class TransitionRoutesTest : public ::testing::Test {
protected:
    TransitionRoutesTest()
        : stateDirectory(directory / "state"), journal(stateDirectory / "switch-routes.json"), fake(journal) {}

    // The callback reaches the fixture's fake through this, so assigning a new FakeRoute to the
    // member also changes what objects built earlier talk to. Each call reads the journal afresh,
    // which is how the tests play a restart.
    TransitionRoutes make() {
        return TransitionRoutes(journal, [this](const Arguments& arguments) { return fake(arguments); });
    }

    // The marker keeps a removed journal apart from an empty one, which would read as "" and
    // counts as invalid.
    std::string journalText() const { return itemExists(journal) ? testing::readFile(journal) : "<absent>"; }

    // Creates the parent first, since the fixture starts without it. The text is written as given,
    // valid or not.
    void writeJournal(std::string_view text) {
        fs::create_directories(stateDirectory);
        testing::writeFile(journal, text);
    }

    // Moves the state directory away and puts a regular file in its place,
    // so the next journal write fails even for root.
    void breakStateDirectory() {
        // The last journal written survives under "moved", where the tests read it to see what a
        // later start would have found.
        fs::rename(stateDirectory, directory / "moved");
        testing::writeFile(stateDirectory, "");
    }

    // Turns the outcome into one string, so that success and each kind of refusal can be compared
    // alike. Only Error is caught; an exception of an unrelated type leaves this function and
    // fails the test.
    static std::string failure(const std::function<void()>& action) {
        try {
            action();
        } catch (const Error& error) {
            return error.text;
        }
        return "succeeded";
    }

    // Members are initialised in the order declared here, and each one below is built from one
    // above it: the state directory from the temporary one, the journal path from the state
    // directory, the fake from the journal path. Reordering them would use a path before it
    // exists.
    testing::TemporaryDirectory directory;
    fs::path stateDirectory;
    fs::path journal;
    FakeRoute fake;
};

// The exact bytes begin writes: no blanks, plain slashes, prefixes in the order of allFour. The
// reader is more lenient and also accepts blanks, escaped slashes and another order.
const char* fullJournal = R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])";

TEST_F(TransitionRoutesTest, ConstructionJudgesTheJournalWithoutChangingIt) {
    const struct {
        const char* name;
        std::string content;
        bool invalid;
        std::vector<std::string> held;
    } cases[] = {
        {"empty array", "[]", false, {}},
        {"all four", fullJournal, false, allFour},
        {"reordered", R"(["::/1","0.0.0.0/1"])", false, {"::/1", "0.0.0.0/1"}},
        {"escaped solidus", R"(["0.0.0.0\/1","8000::\/1"])", false, {"0.0.0.0/1", "8000::/1"}},
        {"with blanks", " [ \"::/1\" ]\n", false, {"::/1"}},
        {"duplicate", R"(["0.0.0.0/1","0.0.0.0/1"])", true, {}},
        {"foreign prefix", R"(["10.0.0.0/8"])", true, {}},
        {"protection prefix with a blank", R"(["::/1 "])", true, {}},
        {"object", R"({"prefixes":["::/1"]})", true, {}},
        {"number among strings", R"(["::/1",1])", true, {}},
        {"nested array", R"([["::/1"]])", true, {}},
        {"empty file", "", true, {}},
        {"not JSON", "0.0.0.0/1", true, {}},
        {"not UTF-8", "[\"\xFF\"]", true, {}},
        {"a megabyte of garbage", std::string(1 << 20, '\x9C'), true, {}},
        {"a megabyte of [", std::string(1 << 20, '['), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeJournal(c.content);
        const TransitionRoutes routes = make();
        // Active has two independent causes, so "[]" is the only content in the table that gives
        // false.
        EXPECT_EQ(routes.active(), c.invalid || !c.held.empty());
        EXPECT_EQ(routes.heldPrefixes(), c.held);
        EXPECT_EQ(journalText(), c.content);
    }
    // Judging the journal runs no route command; whether the journaled routes still exist is left
    // to begin and end.
    EXPECT_THAT(fake.calls, IsEmpty());
}

TEST_F(TransitionRoutesTest, NoJournalMeansIdleAndCreatesNothing) {
    const TransitionRoutes routes = make();
    EXPECT_FALSE(routes.active());
    EXPECT_FALSE(itemExists(stateDirectory));
}

// Whatever is planted at the journal's path that is not a small regular file
// keeps protection in force. Each would read as idle, or as holding all four,
// if it were followed, waited for or read whole.
TEST_F(TransitionRoutesTest, AnythingButASmallRegularFileIsAnInvalidJournal) {
    fs::create_directories(stateDirectory);
    testing::writeFile(directory / "elsewhere.json", fullJournal);
    // Two brackets and maxJournalBytes - 1 blanks make maxJournalBytes + 1 bytes. The text is
    // valid JSON for an empty list, so only its size can make it invalid.
    const std::string padded = "[]" + std::string(maxJournalBytes - 1, ' ');
    std::optional<testing::PlantedFifo> fifo;
    const struct {
        const char* name;
        std::function<void()> plant;
        FileType type;
    } cases[] = {
        {"a FIFO", [&] { fifo.emplace(journal, "[]"); }, FileType::other},
        {"a link to a device", [&] { fs::create_symlink("/dev/zero", journal); }, FileType::symbolicLink},
        {"a link to a valid journal", [&] { fs::create_symlink(directory / "elsewhere.json", journal); },
         FileType::symbolicLink},
        {"a dangling link", [&] { fs::create_symlink(directory / "nowhere", journal); }, FileType::symbolicLink},
        {"a directory", [&] { fs::create_directory(journal); }, FileType::directory},
        {"one byte over the bound", [&] { testing::writeFile(journal, padded); }, FileType::regular},
    };
    // The cases share one path, so each plants its item, is judged and is cleared away before the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        TransitionRoutes routes = make();
        EXPECT_TRUE(routes.active());
        EXPECT_THAT(routes.heldPrefixes(), IsEmpty());
        // Both operations must refuse: begin would otherwise write its own journal over the
        // evidence, and end would remove it, though nobody knows which routes it stood for.
        EXPECT_EQ(failure([&] { routes.begin(); }), invalidJournal);
        EXPECT_EQ(failure([&] { routes.end(); }), invalidJournal);
        // The type is read from the path after both refusals, so a journal that had been replaced
        // by a regular file or removed would show here.
        const auto item = attributesOfItem(journal);
        EXPECT_TRUE(item && item->type == c.type) << "left as it was";
        fifo.reset();
        fs::remove_all(journal);
    }
    EXPECT_THAT(fake.calls, IsEmpty());
    // The target of the planted link is unchanged too, so nothing was written through the link.
    EXPECT_EQ(testing::readFile(directory / "elsewhere.json"), fullJournal);

    // Cutting one blank off leaves exactly maxJournalBytes bytes, which read as an empty list and
    // therefore as idle.
    testing::writeFile(journal, padded.substr(0, maxJournalBytes));
    EXPECT_FALSE(make().active()) << "a journal of exactly the bound is read";
}

// A first begin takes twelve commands: four look-ups to see that no prefix is occupied, then an
// add and a confirming look-up for each. The command numbers in the failure and crash tests below
// come from this sequence.
TEST_F(TransitionRoutesTest, BeginJournalsFirstThenAddsAndConfirmsEachRoute) {
    TransitionRoutes routes = make();
    routes.begin();

    EXPECT_THAT(fake.summary(), ElementsAre("get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1",
                                            "add 0.0.0.0/1", "get 0.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1",
                                            "add ::/1", "get ::/1", "add 8000::/1", "get 8000::/1"));
    EXPECT_EQ(fake.calls[4], (Arguments{"-n", "add", "-inet", "-net", "0.0.0.0/1", "127.0.0.1", "-blackhole"}));
    EXPECT_EQ(fake.calls[6], (Arguments{"-n", "add", "-inet", "-net", "128.0.0.0/1", "127.0.0.1", "-blackhole"}));
    EXPECT_EQ(fake.calls[8], (Arguments{"-n", "add", "-inet6", "-net", "::/1", "::1", "-blackhole"}));
    EXPECT_EQ(fake.calls[10], (Arguments{"-n", "add", "-inet6", "-net", "8000::/1", "::1", "-blackhole"}));
    EXPECT_EQ(fake.calls[0], (Arguments{"-n", "get", "-inet", "-net", "0.0.0.0/1"}));
    EXPECT_EQ(fake.calls[2], (Arguments{"-n", "get", "-inet6", "-net", "::/1"}));

    // Index 3 is the last of the four look-ups and index 4 the first add, so the journal with all
    // four prefixes is written between them. A crash after that point can leave a prefix journaled
    // without a route, but no route without its prefix.
    EXPECT_EQ(fake.journalAtCall[3], "<absent>") << "nothing journaled before the checks";
    EXPECT_EQ(fake.journalAtCall[4], fullJournal) << "journaled before the first add";
    EXPECT_EQ(journalText(), fullJournal);
    EXPECT_EQ(attributesOfItem(journal)->permissions, 0600u);
    EXPECT_EQ(attributesOfItem(stateDirectory)->permissions, 0700u);
    EXPECT_EQ(fake.ours(), std::set<std::string>(allFour.begin(), allFour.end()));
    EXPECT_TRUE(routes.active());
}

TEST_F(TransitionRoutesTest, BeginTwiceOnlyConfirms) {
    TransitionRoutes routes = make();
    routes.begin();
    // The inode number is the witness: a write that puts a new file in the journal's place would
    // change it.
    struct stat before {};
    ::stat(journal.c_str(), &before);
    // Leaves only the second begin's commands to compare.
    fake.calls.clear();

    routes.begin();
    EXPECT_THAT(fake.summary(), ElementsAre("get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1"));
    struct stat after {};
    ::stat(journal.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the journal was not written again";
}

// Protection held since before a restart: begin relies on it, so what the
// journal lists and the kernel lost is laid again, and what a switch needs
// beyond the journal is journaled before it is laid.
TEST_F(TransitionRoutesTest, BeginAfterARestartLaysAgainWhatTheKernelLost) {
    const struct {
        const char* name;
        std::string journal;
        std::set<std::string> inKernel;
        std::set<std::string> refused;  // adds the kernel refuses, as for a route of someone else's
        std::string outcome;
        std::vector<std::string> commands;
        std::string journalAfter;
    } cases[] = {
        {"all four in the kernel: only confirmed",
         fullJournal,
         {allFour.begin(), allFour.end()},
         {},
         "succeeded",
         {"get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1"},
         fullJournal},
        {"one lost: laid again",
         fullJournal,
         {"0.0.0.0/1", "::/1", "8000::/1"},
         {},
         "succeeded",
         {"get 0.0.0.0/1", "get 128.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1"},
         fullJournal},
        {"all lost, as after a reboot",
         fullJournal,
         {},
         {},
         "succeeded",
         {"get 0.0.0.0/1", "add 0.0.0.0/1", "get 0.0.0.0/1", "get 128.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1",
          "get ::/1", "add ::/1", "get ::/1", "get 8000::/1", "add 8000::/1", "get 8000::/1"},
         fullJournal},
        {"fewer than four journaled: the rest journaled, then laid",
         R"(["0.0.0.0/1","::/1"])",
         {"0.0.0.0/1", "::/1"},
         {},
         "succeeded",
         {"get 128.0.0.0/1", "get 8000::/1", "get 0.0.0.0/1", "get ::/1", "get 128.0.0.0/1", "add 128.0.0.0/1",
          "get 128.0.0.0/1", "get 8000::/1", "add 8000::/1", "get 8000::/1"},
         R"(["0.0.0.0/1","::/1","128.0.0.0/1","8000::/1"])"},
        {"one that cannot be laid again: the others are, then refused, nothing undone",
         fullJournal,
         {"0.0.0.0/1", "8000::/1"},
         {"128.0.0.0/1"},
         incompleteProtection,
         {"get 0.0.0.0/1", "get 128.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "add ::/1", "get ::/1",
          "get 8000::/1"},
         fullJournal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake drops the routes, refusals and recorded calls of the previous case.
        fake = FakeRoute(journal);
        writeJournal(c.journal);
        for (const auto& prefix : c.inKernel) fake.routes[prefix] = blackholeReport(prefix);
        fake.refuseAdd = c.refused;
        TransitionRoutes routes = make();
        EXPECT_EQ(failure([&] { routes.begin(); }), c.outcome);
        EXPECT_THAT(fake.summary(), ElementsAreArray(c.commands));
        EXPECT_EQ(journalText(), c.journalAfter);
        EXPECT_TRUE(routes.active());
        // Asked after the command list has been compared, because whole() runs look-ups of its own
        // that would be recorded as well.
        EXPECT_EQ(routes.whole(), c.outcome == "succeeded");
        if (c.outcome != "succeeded") {
            EXPECT_EQ(fake.ours().size(), 3u) << "all but the one laid";
        }
        // Whatever the outcome, routes that were in force before begin must stay, since traffic
        // may already depend on them.
        for (const auto& prefix : c.inKernel) EXPECT_TRUE(fake.ours().contains(prefix)) << prefix << " stays";
    }
}

// A route of someone else's on a prefix the journal lacks is left alone, and
// the rest is completed around it.
TEST_F(TransitionRoutesTest, BeginCompletesAroundARouteOfSomeoneElseAndRefuses) {
    writeJournal(R"(["0.0.0.0/1"])");
    fake.routes["0.0.0.0/1"] = blackholeReport("0.0.0.0/1");
    // It has the same shape as a route of ours, so the journal alone decides. That is also why
    // ours() lists it below although it was never journaled.
    fake.routes["::/1"] = blackholeReport("::/1");  // not journaled: nothing proves it is ours
    TransitionRoutes routes = make();
    EXPECT_EQ(failure([&] { routes.begin(); }), occupied);
    EXPECT_EQ(journalText(), R"(["0.0.0.0/1","128.0.0.0/1","8000::/1"])");
    EXPECT_EQ(fake.ours(), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}));
    // In every command, element 1 is the verb and element 4 the prefix, so this allows ::/1 to be
    // looked up but never added or deleted.
    for (const auto& call : fake.calls) EXPECT_FALSE(call.at(1) != "get" && call.at(4) == "::/1") << "left alone";
}

TEST_F(TransitionRoutesTest, BeginRefusesARouteThatLooksOursButIsNotJournaled) {
    fake.routes["::/1"] = blackholeReport("::/1");
    TransitionRoutes routes = make();
    EXPECT_EQ(failure([&] { routes.begin(); }), occupied);
    // The check stops at the first occupied prefix: 8000::/1 is not looked up, and as nothing has
    // been journaled or added yet, there is nothing to undo.
    EXPECT_THAT(fake.summary(), ElementsAre("get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1"));
    EXPECT_EQ(journalText(), "<absent>");
    EXPECT_FALSE(routes.active());
    EXPECT_EQ(fake.routes.at("::/1"), blackholeReport("::/1")) << "the foreign route is left alone";
}

// The prefix whose add failed is rolled back too: a route command can fail
// after the kernel took its route (killed once it wrote to the routing
// socket), and a route left out of the journal would hold its half of the
// address space with nothing to release it and every later begin refused.
TEST_F(TransitionRoutesTest, FailedAddIsRolledBackInReverseOrderWithTheFailedPrefix) {
    const std::vector<std::string> checks{"get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1"};
    // Puts the four look-ups that open every first begin in front of the commands a case lists.
    // The argument is a copy, so the insertion touches no other case.
    const auto after = [&](std::vector<std::string> calls) {
        calls.insert(calls.begin(), checks.begin(), checks.end());
        return calls;
    };
    // Command 9 is the third add: four look-ups and two pairs of add and look-up come before it.
    // The rollback starts with the failed prefix. If the kernel did not take the route, its
    // look-up shows nothing of ours and no delete follows; if the command was killed after acting,
    // the look-up finds the route and it is deleted. Either way the earlier routes follow, newest
    // first.
    const struct {
        const char* name;
        int command;  // the failing add
        bool actedFirst;
        int status;
        std::vector<std::string> calls;
        std::string rollbackJournal;
    } cases[] = {
        {"third add fails", 9, false, 7,
         after({"add 0.0.0.0/1", "get 0.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1", "add ::/1", "get ::/1",
                "get 128.0.0.0/1", "delete 128.0.0.0/1", "get 0.0.0.0/1", "delete 0.0.0.0/1"}),
         R"(["0.0.0.0/1","128.0.0.0/1","::/1"])"},
        {"third add killed after taking the route", 9, true, 9,
         after({"add 0.0.0.0/1", "get 0.0.0.0/1", "add 128.0.0.0/1", "get 128.0.0.0/1", "add ::/1", "get ::/1",
                "delete ::/1", "get 128.0.0.0/1", "delete 128.0.0.0/1", "get 0.0.0.0/1", "delete 0.0.0.0/1"}),
         R"(["0.0.0.0/1","128.0.0.0/1","::/1"])"},
        {"first add killed after taking the route", 5, true, 9,
         after({"add 0.0.0.0/1", "get 0.0.0.0/1", "delete 0.0.0.0/1"}), R"(["0.0.0.0/1"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(stateDirectory);
        fake = FakeRoute(journal);
        (c.actedFirst ? fake.failingAfterActing : fake.failing)[c.command] = c.status;
        TransitionRoutes routes = make();
        // Written out rather than passed through failure(), because the code is checked as well:
        // it must be the status of the failed add, not of a rollback command that ran after it.
        try {
            routes.begin();
            ADD_FAILURE() << "begin succeeded";
        } catch (const Error& error) {
            EXPECT_EQ(error.text, commandFailed);
            EXPECT_EQ(error.code, c.status);
        }
        EXPECT_EQ(fake.summary(), c.calls);
        EXPECT_EQ(fake.calls.back(),
                  (Arguments{"-n", "delete", "-inet", "-net", "0.0.0.0/1", "127.0.0.1", "-blackhole"}));
        // The command number counts from 1 and this list from 0, so the same number picks the
        // command after the failing add, the first of the rollback. By then the journal has shrunk
        // from all four prefixes to those added or possibly added.
        EXPECT_EQ(fake.journalAtCall.at(c.command), c.rollbackJournal) << "the rollback journals what may exist";
        EXPECT_EQ(journalText(), "<absent>");
        EXPECT_THAT(fake.ours(), IsEmpty());
        EXPECT_FALSE(routes.active());
        EXPECT_EQ(failure([&] { routes.begin(); }), "succeeded") << "nothing left to occupy the prefixes";
    }
}

TEST_F(TransitionRoutesTest, AnAddTheKernelRefusedIsCaughtByTheCheck) {
    fake.refuseAdd.insert("0.0.0.0/1");  // exits 0 with "File exists"
    TransitionRoutes routes = make();
    EXPECT_EQ(failure([&] { routes.begin(); }), unconfirmed);
    EXPECT_THAT(fake.summary(), ElementsAre("get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1",
                                            "add 0.0.0.0/1", "get 0.0.0.0/1", "get 0.0.0.0/1"))
        << "the rollback drops the route that is not ours without a delete";
    EXPECT_EQ(journalText(), "<absent>");
    EXPECT_FALSE(routes.active());

    fake.refuseAdd.clear();
    fake.refuseAdd.insert("8000::/1");
    // This is no blackhole, so the opening check does not see the prefix as occupied and begin
    // goes on until its fourth add is refused. The rollback then releases the three routes already
    // laid and leaves this one, which its look-up does not show as ours.
    fake.routes["8000::/1"] = defaultRouteReport("8000::/1");  // someone else's ordinary route
    fake.calls.clear();
    EXPECT_EQ(failure([&] { routes.begin(); }), unconfirmed);
    EXPECT_THAT(fake.ours(), IsEmpty());
    EXPECT_EQ(fake.routes.at("8000::/1"), defaultRouteReport("8000::/1"));
}

TEST_F(TransitionRoutesTest, FailedFirstJournalWriteAddsNothing) {
    testing::writeFile(stateDirectory, "");  // the journal's directory is a regular file
    TransitionRoutes routes = make();
    const std::string error = failure([&] { routes.begin(); });
    EXPECT_EQ(error, "NSCocoaErrorDomain");
    EXPECT_THAT(fake.summary(), ElementsAre("get 0.0.0.0/1", "get 128.0.0.0/1", "get ::/1", "get 8000::/1"));
    // The four prefixes are in memory before the write is tried and stay there when it fails, so
    // the object reports active although no add was run.
    EXPECT_EQ(routes.heldPrefixes(), allFour);
    EXPECT_TRUE(routes.active());
}

TEST_F(TransitionRoutesTest, FailedRollbackJournalWriteKeepsWhatMayHaveBeenAdded) {
    fake.failing[9] = 1;
    // The hook breaks the directory during the third add, which then fails as well. The rollback
    // has to journal its shorter list before any delete, so that write is the next thing to fail.
    fake.hooks[9] = [this] { breakStateDirectory(); };
    TransitionRoutes routes = make();
    // The journal error is reported here in place of the failed add.
    EXPECT_EQ(failure([&] { routes.begin(); }), "NSCocoaErrorDomain");
    // No delete was run, so the two confirmed routes stay. Memory also keeps ::/1, whose add may
    // have acted, and the file still lists all four: each record covers at least what the kernel
    // holds.
    EXPECT_EQ(fake.ours(), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(routes.heldPrefixes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1"}));
    EXPECT_EQ(testing::readFile(directory / "moved" / "switch-routes.json"), fullJournal);
    EXPECT_TRUE(routes.active());
}

TEST_F(TransitionRoutesTest, FailedReleaseDuringRollbackIsReportedAsUnfinishedCleanup) {
    fake.failing[9] = 1;   // the third add
    fake.failing[12] = 1;  // the delete of 128.0.0.0/1
    TransitionRoutes routes = make();
    EXPECT_EQ(failure([&] { routes.begin(); }), cleanupFailed);
    EXPECT_EQ(fake.ours(), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(journalText(), R"(["0.0.0.0/1","128.0.0.0/1"])");
    EXPECT_TRUE(routes.active());
}

TEST_F(TransitionRoutesTest, EndReleasesOursNewestFirst) {
    TransitionRoutes routes = make();
    routes.begin();
    // The look-up no longer shows this route as ours, so end strikes it from the journal without a
    // delete and goes on with the others.
    fake.routes.erase("::/1");  // deleted by someone else meanwhile
    fake.calls.clear();
    fake.journalAtCall.clear();

    routes.end();
    EXPECT_THAT(fake.summary(), ElementsAre("get 8000::/1", "delete 8000::/1", "get ::/1", "get 128.0.0.0/1",
                                            "delete 128.0.0.0/1", "get 0.0.0.0/1", "delete 0.0.0.0/1"));
    EXPECT_EQ(fake.calls[1], (Arguments{"-n", "delete", "-inet6", "-net", "8000::/1", "::1", "-blackhole"}));
    // One entry for each command above. The journal loses a prefix only after that prefix has been
    // dealt with: 8000::/1 is still listed at its own delete and gone at the next look-up. A crash
    // between the two leaves a stale entry, which the next end looks up and drops.
    EXPECT_THAT(fake.journalAtCall, ElementsAre(fullJournal, fullJournal, R"(["0.0.0.0/1","128.0.0.0/1","::/1"])",
                                                R"(["0.0.0.0/1","128.0.0.0/1"])", R"(["0.0.0.0/1","128.0.0.0/1"])",
                                                R"(["0.0.0.0/1"])", R"(["0.0.0.0/1"])"));
    EXPECT_EQ(journalText(), "<absent>");
    EXPECT_THAT(fake.ours(), IsEmpty());
    EXPECT_FALSE(routes.active());
}

// What the routing tables read just before show as ours is released without
// a look-up; whatever they do not show is looked up, and what the journal
// does not list is never touched.
TEST_F(TransitionRoutesTest, EndTakesTheTablesWordOnlyForRoutesTheyShowAsOurs) {
    // Being shown saves a look-up and nothing more. With only the two IPv4 prefixes shown, the
    // IPv6 ones are each looked up and then deleted, while the IPv4 ones are deleted straight
    // away. In the last case all four are shown but one is journaled, and only that one is
    // touched.
    const struct {
        const char* name;
        std::set<std::string> shown;
        std::vector<std::string> journaled;
        std::vector<std::string> run;
    } cases[] = {
        {"all four shown", {allFour.begin(), allFour.end()}, allFour,
         {"delete 8000::/1", "delete ::/1", "delete 128.0.0.0/1", "delete 0.0.0.0/1"}},
        {"the IPv6 table not read", {"0.0.0.0/1", "128.0.0.0/1"}, allFour,
         {"get 8000::/1", "delete 8000::/1", "get ::/1", "delete ::/1", "delete 128.0.0.0/1", "delete 0.0.0.0/1"}},
        {"nothing shown", {}, allFour,
         {"get 8000::/1", "delete 8000::/1", "get ::/1", "delete ::/1", "get 128.0.0.0/1", "delete 128.0.0.0/1",
          "get 0.0.0.0/1", "delete 0.0.0.0/1"}},
        {"shown, not journaled", {allFour.begin(), allFour.end()}, {"0.0.0.0/1"}, {"delete 0.0.0.0/1"}},
    };
    for (const auto& c : cases) {
        // The last case leaves three routes behind on purpose and every case needs all four, so
        // the table is laid out anew each time.
        fake.routes.clear();
        for (const auto& prefix : allFour) fake.routes[prefix] = testing::blackholeReport(prefix);
        std::string listed;
        // Builds the inside of a JSON array: the first prefix gets an opening quote, each later
        // one a comma before it.
        for (const auto& prefix : c.journaled) listed += (listed.empty() ? "\"" : ",\"") + prefix + "\"";
        writeJournal("[" + listed + "]");
        TransitionRoutes routes = make();
        fake.calls.clear();
        routes.end(c.shown);
        EXPECT_EQ(fake.summary(), c.run) << c.name;
        EXPECT_EQ(journalText(), "<absent>") << c.name;
        EXPECT_FALSE(routes.active()) << c.name;
    }
}

TEST_F(TransitionRoutesTest, EndWhenIdleRunsNothing) {
    TransitionRoutes routes = make();
    routes.end();
    EXPECT_THAT(fake.calls, IsEmpty());

    writeJournal("[]");  // left by a crash between the last write and the removal
    // The journal is read only at construction, so the file just written needs a new object to be
    // seen.
    routes = make();
    EXPECT_FALSE(routes.active());
    routes.end();
    EXPECT_THAT(fake.calls, IsEmpty());
    EXPECT_EQ(journalText(), "<absent>");
}

TEST_F(TransitionRoutesTest, FailedDeleteKeepsThatRouteAndThoseBeforeIt) {
    TransitionRoutes routes = make();
    routes.begin();
    fake.calls.clear();
    // Clearing the recorded calls starts the numbering again: look-up and delete of 8000::/1 are 1
    // and 2, those of ::/1 are 3 and 4.
    fake.failing[4] = 3;  // the delete of ::/1
    try {
        routes.end();
        FAIL() << "end succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.text, commandFailed);
        EXPECT_EQ(error.code, 3);
    }
    // 8000::/1 was released before the failure and is gone from memory, journal and kernel alike.
    // The failed prefix stays in all three, so a later end can start again from it.
    EXPECT_EQ(routes.heldPrefixes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1"}));
    EXPECT_EQ(journalText(), R"(["0.0.0.0/1","128.0.0.0/1","::/1"])");
    EXPECT_EQ(fake.ours(), (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1"}));
    EXPECT_TRUE(routes.active());
}

TEST_F(TransitionRoutesTest, FailedJournalWriteInEndLeavesTheFileBehindTheKernel) {
    TransitionRoutes routes = make();
    routes.begin();
    fake.calls.clear();
    // The delete itself succeeds and the journal write after it fails, so memory has dropped
    // 8000::/1 while the file still lists it. That is the harmless direction: a stale entry costs
    // the next end a look-up, whereas an unlisted route would be held with nothing to release it.
    fake.hooks[2] = [this] { breakStateDirectory(); };  // at the delete of 8000::/1
    EXPECT_EQ(failure([&] { routes.end(); }), "NSCocoaErrorDomain");
    EXPECT_EQ(routes.heldPrefixes(), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1"}));
    EXPECT_FALSE(fake.ours().contains("8000::/1"));
    EXPECT_EQ(testing::readFile(directory / "moved" / "switch-routes.json"), fullJournal);
    EXPECT_TRUE(routes.active());
}

TEST_F(TransitionRoutesTest, AnInvalidJournalBlocksBeginAndEnd) {
    writeJournal(R"(["0.0.0.0/1","0.0.0.0/1"])");
    TransitionRoutes routes = make();
    EXPECT_EQ(failure([&] { routes.begin(); }), invalidJournal);
    EXPECT_EQ(failure([&] { routes.end(); }), invalidJournal);
    EXPECT_THAT(fake.calls, IsEmpty());
    EXPECT_EQ(journalText(), R"(["0.0.0.0/1","0.0.0.0/1"])");
    EXPECT_TRUE(routes.active());
}

// After a crash at any command of begin or end, a new object built from the
// journal left behind releases every route of ours with end, removes the
// journal, and touches no other route.
TEST_F(TransitionRoutesTest, RecoversFromACrashAtEveryCommand) {
    // It has everything a look-up demands of a route of ours; only its prefix, which is not a
    // protection prefix, sets it apart.
    const std::string foreignBlackhole = report("10.0.0.0", "127.0.0.1", "lo0", "UP,GATEWAY,DONE,STATIC,BLACKHOLE");
    const auto crashAndRecover = [&](const char* operation, int command, bool afterActing) {
        SCOPED_TRACE(std::string(operation) + (afterActing ? " after" : " before") + " command " +
                     std::to_string(command));
        fs::remove_all(stateDirectory);
        fake = FakeRoute(journal);
        fake.routes["10.0.0.0/8"] = foreignBlackhole;
        // A crash in end needs protection in force first. That begin takes twelve commands, so the
        // offset is 12 and the first command of end is number 13; for begin the offset is 0.
        if (std::string_view(operation) == "end") make().begin();
        const int offset = static_cast<int>(fake.calls.size());
        (afterActing ? fake.crashAfter : fake.crashBefore) = offset + command;

        TransitionRoutes crashed = make();
        const auto run = [&] { std::string_view(operation) == "end" ? crashed.end() : crashed.begin(); };
        EXPECT_THROW(run(), Crash);
        // Both triggers are cleared so that the recovery below runs to its end.
        fake.crashBefore = fake.crashAfter = 0;
        const auto deletesBefore = fake.calls.size();

        // The new object knows nothing but the journal. After a crash before command 5, for
        // example, it lists four prefixes of which none is in the kernel, and end drops each after
        // a look-up.
        make().end();
        EXPECT_THAT(fake.ours(), IsEmpty());
        EXPECT_EQ(journalText(), "<absent>");
        EXPECT_EQ(fake.routes.at("10.0.0.0/8"), foreignBlackhole);
        // Starts at the first command of the recovery, and shows that the other blackhole route
        // was not even looked up.
        for (std::size_t i = deletesBefore; i < fake.calls.size(); ++i) EXPECT_NE(fake.calls[i].at(4), "10.0.0.0/8");
    };
    // Twelve commands are a whole begin: four look-ups, then four pairs of add and look-up. A
    // longer begin would need a higher bound here to stay covered.
    for (int command = 1; command <= 12; ++command) {
        crashAndRecover("begin", command, false);
        crashAndRecover("begin", command, true);
    }
    // Eight commands are a whole end: a look-up and a delete for each of the four routes.
    for (int command = 1; command <= 8; ++command) {
        crashAndRecover("end", command, false);
        crashAndRecover("end", command, true);
    }
}

TEST_F(TransitionRoutesTest, OwnedReadsTheLookUpReport) {
    const TransitionRoutes routes = make();
    // Makes the fake answer the look-up with this raw text, so the parsing is tested on output
    // that the fake's own reports would not contain.
    const auto ownedWith = [&](const std::string& output, std::string_view prefix) {
        fake.routes[std::string(prefix)] = output;
        return TransitionRoutesProbe::owned(routes, prefix);
    };
    const std::string ipv4 = blackholeReport("0.0.0.0/1");
    EXPECT_TRUE(ownedWith(ipv4, "0.0.0.0/1"));
    EXPECT_FALSE(ownedWith(ipv4, "::/1")) << "an IPv4 gateway for an IPv6 prefix";
    EXPECT_TRUE(ownedWith(blackholeReport("::/1"), "::/1"));
    EXPECT_TRUE(ownedWith("gateway:\t::1\ninterface: lo0\nflags: BLACKHOLE\n", "::/1")) << "the value keeps its colons";
    EXPECT_TRUE(ownedWith("::gateway: 127.0.0.1\n\n\ninterface:lo0\nflags:<BLACKHOLE>", "0.0.0.0/1"))
        << "leading colons and empty lines are skipped";
    EXPECT_TRUE(ownedWith("gateway: 10.0.0.1\ngateway: 127.0.0.1\ninterface: lo0\nflags: BLACKHOLE\n", "0.0.0.0/1"))
        << "the last of a repeated key counts";
    EXPECT_TRUE(ownedWith("gateway: 127.0.0.1\ngateway:\ninterface: lo0\nflags: BLACKHOLE\n", "0.0.0.0/1"))
        << "a key without a value yields nothing";

    const struct {
        const char* name;
        std::string output;
    } notOurs[] = {
        {"physical interface", report("0.0.0.0", "127.0.0.1", "en0", "UP,GATEWAY,BLACKHOLE")},
        {"no BLACKHOLE", report("0.0.0.0", "127.0.0.1", "lo0", "UP,GATEWAY,DONE,STATIC")},
        {"blackhole in lower case", report("0.0.0.0", "127.0.0.1", "lo0", "UP,blackhole")},
        {"no gateway line", report("0.0.0.0", "", "lo0", "UP,BLACKHOLE")},
        {"other gateway", report("0.0.0.0", "127.0.0.2", "lo0", "UP,BLACKHOLE")},
        {"interface lo0 with a suffix", report("0.0.0.0", "127.0.0.1", "lo01", "UP,BLACKHOLE")},
        {"no flags", "gateway: 127.0.0.1\ninterface: lo0\n"},
        {"not in table", "route: writing to routing socket: not in table\n"},
        {"nothing", ""},
        {"carriage returns", "gateway: 127.0.0.1\r\ninterface: lo0\r\nflags: BLACKHOLE\r\n"},
        {"garbage", std::string(100000, ':') + "\xFF\n\0\n"},
    };
    for (const auto& c : notOurs) EXPECT_FALSE(ownedWith(c.output, "0.0.0.0/1")) << c.name;

    // Puts the good report back, so that only the failure of the next command can make the answer
    // false. Its number is the count of calls so far plus one.
    fake.routes["0.0.0.0/1"] = ipv4;
    fake.failing[static_cast<int>(fake.calls.size()) + 1] = 1;
    EXPECT_FALSE(TransitionRoutesProbe::owned(routes, "0.0.0.0/1")) << "a failed look-up is no route of ours";
}

}  // namespace
}  // namespace velmorandi
