#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/formats/json.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/testing.hpp"
#include "sim/authorization/apple_script.hpp"
#include "sim/authorization/prompt_meanings.hpp"
#include "sim/authorization/sudo_script.hpp"
#include "tunctl/elevated.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim::promptMeaning;
using sim::readAdministratorShellScript;
using sim::readSudoResult;
using sim::sudoPrompt;
using sim::sudoScript;

constexpr const char* osascript = SIM_OSASCRIPT;
constexpr const char* authorizationd = SIM_AUTHORIZATIOND;
constexpr const char* launchctl = SIM_LAUNCHCTL;

// Texts that a script or a prompt carries, written by the tool and read back.
const std::string awkwardTexts[] = {
    "",
    R"(say "hi" and \"escaped\")",
    R"(C:\path\ends\)",
    "/bin/rm -f '/Library/Launch Daemons/x.plist'",
    "line one\nline two\r\n\ttabbed\n",
    "安装 Vé «客户端» TUN 网络服务 🚀",
    R"(\n is not a line end here, nor \t a tab)",
};

// Each text serves both as the script and as the display name, so both literals of the statement
// are tested. The text that ends in a backslash would swallow the closing quote if it were written
// unescaped.
TEST(AdministratorShellScript, ReadsBackWhatTheToolWrites) {
    for (const auto& text : awkwardTexts) {
        const Json info{{"CFBundleDisplayName", text}};
        const auto statement = readAdministratorShellScript(elevationAppleScript(text, info));
        ASSERT_TRUE(statement) << elevationAppleScript(text, info);
        EXPECT_EQ(statement->script, text);
        EXPECT_EQ(statement->prompt, "安装 " + text + " TUN 网络服务");
    }
}

// Arguments that would change what runs if any of them were taken as
// shell or AppleScript text; each would create the canary file.
const std::string hostileArguments[] = {
    "",
    " leading and trailing ",
    "'; touch CANARY; echo '",
    "\"; touch CANARY; echo \"",
    "$(touch CANARY)",
    "`touch CANARY`",
    "${IFS}$HOME$0",
    "back\\slash\\",
    "\\\" with administrator privileges with prompt \"x",
    "line\nbreak\n\n",
    "carriage\rreturn\ttab",
    "* ? [a-z] ~ # ! & | ; < > ( ) { }",
    "-n",
    "安装 🚀 \xff\xfe",
};

// The script sudo hands to osascript, read back as the authorization
// service reads it and run by /bin/sh as it runs it.
sim::SudoResult runSudoScript(const std::vector<std::string>& command, const std::string& directory) {
    // Two layers of quoting are undone in turn: reading the statement back removes AppleScript's
    // escapes, and /bin/sh then removes the shell quoting that sudoScript put around the command.
    const std::string statement =
        "do shell script " + sim::appleScriptLiteral(sudoScript(command, directory, "mara", 501)) +
        " with administrator privileges with prompt " + sim::appleScriptLiteral(sudoPrompt(command));
    const auto read = readAdministratorShellScript(statement);
    // A status of -1 marks a failure of this helper. It cannot be mistaken for a command's own
    // status, because readSudoResult refuses negative numbers.
    if (!read) return {-1, "", "not read back: " + statement};
    // The shell's own error stream is dropped, so the command's errors can reach the test only
    // inside the framed result on standard output.
    const ChildResult shell = runChild("/bin/sh", {"-c", read->script}, {.output = ChildOutput::errorsDiscarded});
    if (shell.status != 0) return {-1, "", "the script failed: " + shell.output};
    return readSudoResult(shell.output).value_or(sim::SudoResult{-1, "", "unreadable: " + shell.output});
}

TEST(SudoScript, EveryArgumentReachesTheCommandAsTyped) {
    testing::TemporaryDirectory directory;
    const std::string canary = (directory / "CANARY").string();
    std::vector<std::string> command{"printf", "[%s]\n"}, replaced;
    std::string expected;
    for (std::string argument : hostileArguments) {
        // The search resumes behind the inserted path. That path itself ends in CANARY, so
        // searching again from the same place would find it forever.
        for (auto at = argument.find("CANARY"); at != std::string::npos; at = argument.find("CANARY", at))
            argument.replace(at, 6, canary), at += canary.size();
        command.push_back(argument);
        // printf applies its format once per remaining argument, so each argument shows up between
        // its own brackets. An empty one gives `[]`, which proves that it was not lost, and split
        // words would show as extra pairs.
        expected += "[" + argument + "]\n";
    }
    const auto result = runSudoScript(command, directory.path().string());
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.errors, "");
    EXPECT_FALSE(fs::exists(canary)) << "an argument ran as a command";
}

TEST(SudoScript, ReportsTheCommandsStatusStreamsAndDirectory) {
    testing::TemporaryDirectory directory;
    // A command ended by a signal reports 128 plus its number, so SIGTERM gives 143, and the
    // shell's `Terminated` line counts among the errors. A directory that does not exist falls
    // back to `/`, standard input is at its end from the start, and an unknown command gives
    // status 1 rather than the shell's usual 127.
    const struct {
        std::vector<std::string> command;
        std::string directory;
        sim::SudoResult expected;
    } cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 7"}, "/", {7, "out\n", "err\n"}},
        {{"sh", "-c", "printf 'no line end'; kill -TERM $$"}, "/", {128 + SIGTERM, "no line end", "Terminated\n"}},
        {{"sh", "-c", "printf '%s\\n' \"$PWD $SUDO_USER $SUDO_UID\"; read -r line || echo no input"},
         directory.path().string(),
         {0, directory.path().string() + " mara 501\nno input\n", ""}},
        {{"pwd"}, (directory / "gone").string(), {0, "/\n", ""}},
        {{"sh", "-c", "echo \"$PATH\""}, "/", {0, std::string(sim::rootPath) + "\n", ""}},
        {{"no-such-command", "x"}, "/", {1, "", "sudo: no-such-command: command not found\n"}},
        {{"/no/such/path"}, "/", {1, "", "sudo: /no/such/path: command not found\n"}},
    };
    for (const auto& c : cases) {
        const auto result = runSudoScript(c.command, c.directory);
        EXPECT_EQ(result.status, c.expected.status) << c.command.back() << ": " << result.errors;
        EXPECT_EQ(result.output, c.expected.output) << c.command.back();
        EXPECT_EQ(result.errors, c.expected.errors) << c.command.back();
    }
}

TEST(SudoScript, PromptNamesTheCommandWithNothingThatMovesTheTerminal) {
    // Words are quoted only where a shell would need it, and an empty argument shows as `''`.
    // Control characters become visible escapes, such as `\x1b` for the escape byte, so that a
    // prompt cannot clear the screen or start a new line.
    const struct {
        std::vector<std::string> command;
        std::string prompt;
    } cases[] = {
        {{"sim-network", "primary", "Ethernet"}, "sudo wants to run as root: sim-network primary Ethernet"},
        {{"sim-launchd", "kill", "com.example.x", "SIGKILL"},
         "sudo wants to run as root: sim-launchd kill com.example.x SIGKILL"},
        {{"echo", "two words", "it's", ""}, "sudo wants to run as root: echo 'two words' 'it'\\''s' ''"},
        {{"echo", "line\nbreak\t\x1b[2J\x7f"}, "sudo wants to run as root: echo 'line\\nbreak\\t\\x1b[2J\\x7f'"},
        {{"echo", std::string(400, 'a')}, "sudo wants to run as root: echo " + std::string(295, 'a') + "…"},
        {{"echo", "x" + std::string(200, 'a') + std::string(50, '\n')},
         "sudo wants to run as root: echo 'x" + std::string(200, 'a') +
             [] {
                 // The command's text is cut to 300 characters before the ellipsis. `echo 'x` and
                 // the 200 letters take 207, which leaves 93 for two-character escapes: 46 whole
                 // ones and a lone backslash. The 48 built here make 96 characters, enough to cut
                 // from.
                 std::string escapes;
                 for (int i = 0; i < 48; ++i) escapes += "\\n";
                 return escapes.substr(0, 300 - 207);
             }() +
             "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(sudoPrompt(c.command), c.prompt) << c.command.back();
}

TEST(SudoScript, RefusesAResultOfAnotherForm) {
    // The form is a status from 0 to 255, a space, the length of the output and a line end, then
    // both streams. `0 5\nabc` is refused because it promises five bytes of output and carries
    // three.
    for (const char* text : {"", "0", "0 0", "x 0\n", "0 x\n", "-1 0\n", "256 0\n", "0 5\nabc", "0 -1\n", " 0 0\n"})
        EXPECT_FALSE(readSudoResult(text)) << text;
    // The length 4 covers `out` and its line end; whatever follows those four bytes is the error
    // stream, which has no length of its own.
    const auto result = readSudoResult("3 4\nout\nerr");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 3);
    EXPECT_EQ(result->output, "out\n");
    EXPECT_EQ(result->errors, "err");
}

TEST(AdministratorShellScript, RefusesOtherStatementsAndUnknownEscapes) {
    // In the fourth text the first literal has no closing quote of its own, so it runs on to the
    // quote before `p`, and what follows is not the expected wording. In the last one the final
    // quote is escaped, so the prompt never closes.
    const char* cases[] = {
        R"(do shell script "true")",
        R"(do shell script "true" with prompt "p")",
        R"(do shell script "true" with administrator privileges with prompt "p" -- more)",
        R"(do shell script "true with administrator privileges with prompt "p")",
        R"(do shell script "tr\ue" with administrator privileges with prompt "p")",
        R"(do shell script "a\/b" with administrator privileges with prompt "p")",
        R"(display dialog "true" with administrator privileges with prompt "p")",
        R"(do shell script "true" with administrator privileges with prompt "p\")",
    };
    for (const char* text : cases) EXPECT_FALSE(readAdministratorShellScript(text)) << text;
    // The JSON writer escapes control characters other than tab, line feed and
    // carriage return as \uXXXX, which AppleScript does not know.
    EXPECT_FALSE(readAdministratorShellScript(elevationAppleScript("printf '\x01'", Json::object())));
}

TEST(PromptMeaning, TheFirstLineThatFitsCountsAndItsStarCarriesTheName) {
    // A line holds a pattern, a tab and a meaning. The order matters: the exact line for 客户端
    // stands before the starred line that would match the same prompt. One line ends in a carriage
    // return, which must not become part of the meaning.
    const std::string table =
        "# a comment\tthat looks like a line\n"
        "a line without a tab\n"
        "安装 客户端 TUN 网络服务\tInstall the client's TUN network service\r\n"
        "安装 * TUN 网络服务\tInstall the * TUN network service\n"
        "exact\tno star here\n"
        "*tail\t* stays\n";
    // The star may stand for nothing: with two spaces the head takes one and the tail the other,
    // and the meaning keeps both of its own. In `one tail` the star carries `one ` with its space,
    // hence the double space in `one  stays`.
    const struct {
        const char* prompt;
        std::optional<std::string> meaning;
    } cases[] = {
        {"安装 Velmorandi TUN 网络服务", "Install the Velmorandi TUN network service"},
        {"安装 客户端 TUN 网络服务", "Install the client's TUN network service"},
        {"安装  TUN 网络服务", "Install the  TUN network service"},
        // The head and the tail may not share the text between them.
        {"安装 TUN 网络服务", std::nullopt},
        {"安装 Velmorandi TUN 网络服务 ", std::nullopt},
        {"exact", "no star here"},
        {"exactly", std::nullopt},
        {"a comment", std::nullopt},
        {"a line without a tab", std::nullopt},
        {"one tail", "one  stays"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(promptMeaning(c.prompt, table), c.meaning) << c.prompt;
    EXPECT_EQ(promptMeaning("anything", ""), std::nullopt);
}

// What one run of osascript left behind: its exit status and its two output streams, kept apart.
struct Outcome {
    int status;
    std::string output;
    std::string errors;
};

// The authorization service with its socket and records in a temporary
// directory, started detached as the simulated Mac starts it.
class Osascript : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "the authorization service runs as root";
        ::setenv("SIM_AUTHORIZATION_SOCKET", (directory / "run/authorization.sock").c_str(), 1);
        ::setenv("SIM_AUTHORIZATION_DIR", (directory / "authorization").c_str(), 1);
        // runChild reads the output to its end: a detached service that kept
        // the pipe would hang the test here.
        const ChildResult started = runChild(authorizationd, {"--detach"});
        ASSERT_EQ(started.status, 0) << started.output;
        // Tested at once, with no wait: the start command must not return before the socket
        // exists, since a test may connect right away.
        ASSERT_TRUE(fs::exists(directory / "run/authorization.sock"));
        service_ = std::stoi(testing::readFile(directory / "authorization/authorizationd.pid"));
    }

    void TearDown() override {
        // The id stays -1 when set-up skipped or failed early, and TearDown runs even then. kill
        // with -1 would signal every process that root may signal.
        if (service_ > 0) {
            ::kill(service_, SIGTERM);
            // The socket's disappearance is taken as the sign that the service has ended. The wait
            // lasts about 5 seconds at most, 500 rounds of 10 ms, and comes before the fixture's
            // directory is destroyed.
            for (int i = 0; i < 500 && fs::exists(directory / "run/authorization.sock"); ++i)
                std::this_thread::sleep_for(10ms);
        }
        ::unsetenv("SIM_AUTHORIZATION_SOCKET");
        ::unsetenv("SIM_AUTHORIZATION_DIR");
    }

    // May be called again within a test: the new text decides the prompts that follow, with no
    // restart of the service.
    void answer(std::string_view text) { testing::writeFile(directory / "authorization/answer", text); }

    // In a session of its own, so without a terminal to ask on.
    Outcome run(const std::vector<std::string>& arguments) {
        // sh takes the word after its command text as `$0`, so osascript's path lands there and
        // the arguments in `$@`, with no quoting needed. The path for the errors travels in a
        // variable for the same reason. `-w` makes setsid wait and pass on osascript's exit
        // status.
        std::vector<std::string> wrapped{"-c", "exec setsid -w \"$0\" \"$@\" 2>\"$ERRORS\"", osascript};
        wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
        ::setenv("ERRORS", (directory / "errors").c_str(), 1);
        const ChildResult result = runChild("/bin/sh", wrapped, {.output = ChildOutput::errorsDiscarded});
        ::unsetenv("ERRORS");
        return {result.status, result.output, testing::readFile(directory / "errors")};
    }

    // The bundle information has no display name, so the prompt falls back to CFBundleName and
    // reads `安装 App TUN 网络服务`.
    Outcome runScript(const std::string& script) {
        return run({"-e", elevationAppleScript(script, {{"CFBundleName", "App"}})});
    }

    // Reads the record afresh on each call, in the order of the prompts. A file that does not
    // exist gives an empty list, which is how a test sees that no prompt was shown.
    std::vector<Json> prompts() const {
        std::ifstream in(directory / "authorization/prompts");
        std::vector<Json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(readJSON(line));
        return lines;
    }

    // Tests put the result into shell scripts without quotes, so the name must be a plain word.
    std::string file(std::string_view name) const { return (directory / name).string(); }

    testing::TemporaryDirectory directory;

private:
    pid_t service_ = -1;
};

TEST_F(Osascript, ConsentRunsTheScriptAsRootAndPrintsItsOutput) {
    // The two line ends after `out` show that the output is passed on whole, with none trimmed or
    // added.
    const std::string script = "id -u > " + file("uid") + "; printf 'out\\n\\n'; echo warning >&2";
    const Outcome outcome = runScript(script);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.output, "out\n\n");
    EXPECT_EQ(outcome.errors, "") << "a successful script's errors are dropped";
    EXPECT_EQ(testing::readFile(file("uid")), "0\n");

    const auto recorded = prompts();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["prompt"], "安装 App TUN 网络服务");
    EXPECT_EQ(recorded[0]["script"], script);
    // The fixture runs only as root, so the recorded user is 0.
    EXPECT_EQ(recorded[0]["user"], 0);
    EXPECT_EQ(recorded[0]["answer"], "consent");
}

TEST_F(Osascript, FailedScriptReportsItsErrorsAndStatus) {
    // osascript itself exits with 1 whatever the script returned; the script's status appears only
    // in the brackets, as in `(3)`. The script's errors lose their final line end, a general
    // sentence stands in when there are none, and output printed before the failure is dropped.
    const struct {
        const char* script;
        std::string errors;
    } cases[] = {
        {"echo partial; echo 'no such thing' >&2; exit 3", "execution error: no such thing (3)\n"},
        {"exit 2", "execution error: The command exited with a non-zero status. (2)\n"},
        {"set -e; false; echo unreachable", "execution error: The command exited with a non-zero status. (1)\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = runScript(c.script);
        EXPECT_EQ(outcome.status, 1) << c.script;
        EXPECT_EQ(outcome.output, "") << c.script;
        EXPECT_EQ(outcome.errors, c.errors) << c.script;
    }
}

TEST_F(Osascript, CancelRunsNothing) {
    // The line end belongs to the test: the answer must be recognised with it here and without it
    // below.
    answer("cancel\n");
    const Outcome outcome = runScript("touch " + file("ran"));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.errors, "execution error: User canceled. (-128)\n");
    EXPECT_FALSE(fs::exists(file("ran")));
    const auto recorded = prompts();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["answer"], "cancel");

    // The same script now has to create the file, which shows that the cancelled prompt, not a
    // broken script, kept it away before.
    answer("consent");
    EXPECT_EQ(runScript("touch " + file("ran")).status, 0);
    EXPECT_TRUE(fs::exists(file("ran")));
}

// The prompt put to the person at osascript's terminal, a pseudo-terminal
// here: what is typed decides.
TEST_F(Osascript, AskPutsThePromptToTheTerminal) {
    answer("ask");
    // Only `y` or `yes` consents, in either case and with spaces around the word ignored at least
    // at the end. An empty line takes the default, which is no, and further words make the answer
    // a refusal.
    const struct {
        const char* typed;
        bool consents;
    } cases[] = {{"y\n", true}, {"YES \n", true}, {"n\n", false}, {"\n", false}, {"yes please\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // A round that consented leaves the file behind, and the next round would then appear to
        // have run its script.
        fs::remove(file("ran"));
        const std::string script = elevationAppleScript("touch " + file("ran"), {{"CFBundleName", "App"}});
        int terminal = -1;
        // The child gets the new pseudo-terminal as its controlling terminal and as all three
        // standard streams, so `shown` collects prompt, echo and errors together.
        const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execl(osascript, osascript, "-e", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string shown;
        bool typed = false;
        // Each wait lasts up to 10 seconds, so an osascript that falls silent ends the loop
        // instead of hanging the test.
        for (pollfd wanted{terminal, POLLIN, 0}; ::poll(&wanted, 1, 10'000) > 0;) {
            char buffer[512];
            const ssize_t count = ::read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;  // EIO once osascript has exited
            shown.append(buffer, static_cast<std::size_t>(count));
            // The prompt may arrive in several pieces, so the search covers all the text so far.
            // The answer is typed once, and only after the question has appeared.
            if (!typed && shown.find("[y/N] ") != std::string::npos) {
                ASSERT_EQ(::write(terminal, c.typed, std::strlen(c.typed)), static_cast<ssize_t>(std::strlen(c.typed)));
                typed = true;
            }
        }
        ::close(terminal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(typed) << shown;
        EXPECT_NE(shown.find("安装 App TUN 网络服务"), std::string::npos) << shown;
        EXPECT_NE(shown.find("in English: Install the App TUN network service"), std::string::npos) << shown;
        EXPECT_EQ(WEXITSTATUS(status), c.consents ? 0 : 1) << shown;
        EXPECT_EQ(fs::exists(file("ran")), c.consents);
        // The record holds the person's decision, not the setting `ask` that led to the question.
        EXPECT_EQ(prompts().back()["answer"], c.consents ? "consent" : "cancel");
        // The message must appear exactly when the answer was not a consent; the test compares the
        // two truth values.
        EXPECT_EQ(shown.find("User canceled. (-128)") != std::string::npos, !c.consents) << shown;
    }
}

TEST_F(Osascript, AskWithoutATerminalCancels) {
    answer("ask");
    // run starts osascript in a new session, which has no controlling terminal, so there is nobody
    // to put the question to.
    const Outcome outcome = run({"-e", elevationAppleScript("touch " + file("ran"), {{"CFBundleName", "App"}})});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "execution error: User canceled. (-128)\n");
    EXPECT_FALSE(fs::exists(file("ran")));
    EXPECT_EQ(prompts().back()["answer"], "cancel");
}

TEST_F(Osascript, RefusesOtherInvocationsWithoutAsking) {
    const std::vector<std::string> cases[] = {
        {},
        {"-e"},
        {"-e", "do shell script \"touch /tmp/x\""},
        {"-e", elevationAppleScript("true", Json::object()), "extra"},
        {"-l", "JavaScript", "-e", "1"},
    };
    for (const auto& arguments : cases) EXPECT_EQ(run(arguments).status, 1) << arguments.size();
    // A failing status alone could also come from a cancelled prompt; the empty record shows that
    // these were turned away before any prompt.
    EXPECT_TRUE(prompts().empty());
}

TEST_F(Osascript, ReportsAnAbsentService) {
    ::setenv("SIM_AUTHORIZATION_SOCKET", file("nothing.sock").c_str(), 1);
    const Outcome outcome = runScript("true");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, "execution error: The authorization service is not available. (-60008)\n");
}

// The tool's own elevation, end to end: the prompt names the application of
// the tool's bundle, and the script reaches /bin/sh byte for byte.
TEST_F(Osascript, ElevatedScriptArrivesUnchanged) {
    const fs::path bundle = directory / "Vel \"mo\" app.app";
    fs::create_directories(bundle / "Contents/MacOS");
    testing::writeFile(bundle / "Contents/Info.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleDisplayName</key>"
                       "<string>Vél \"mo\" /r\\andi</string></dict></plist>");
    const fs::path tool = bundle / "Contents/MacOS/velmorandi-tunctl";
    const std::string payload = "\"quoted\" \\back\\slash\\ /slash/ 'single' $HOME `date` 网络 é\n\tnext\r\nlast";
    const std::string script = "cat > " + file("payload") + " <<'END'\n" + payload + "\nEND\n";

    elevated(script, tool, osascript);
    EXPECT_EQ(testing::readFile(file("payload")), payload + "\n");
    const auto recorded = prompts();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["script"], script);
    EXPECT_EQ(recorded[0]["prompt"], "安装 Vél \"mo\" /r\\andi TUN 网络服务");

    answer("cancel");
    try {
        elevated("true", tool, osascript);
        FAIL() << "a cancelled prompt returned normally";
    } catch (const Error& error) {
        EXPECT_EQ(error.text, elevationFailed);
    }
}

// The install and removal scripts' use of launchctl under the prompt: the
// settings of the simulated Mac reach launchctl, and the job it starts keeps
// nothing of the script's output open.
TEST_F(Osascript, LoadsAndRemovesALaunchDaemon) {
    ::setenv("SIM_LAUNCHD_DIR", file("launchd").c_str(), 1);
    const fs::path plist = directory / "com.example.daemon.plist";
    testing::writeFile(plist,
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>Label</key><string>com.example.daemon</string>"
                       "<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                       "<string>echo $$ > " +
                           file("pid") +
                           "; echo running; exec sleep 1000</string></array>"
                           "</dict></plist>");
    const std::string word = "'" + plist.string() + "'";
    elevated(std::string(launchctl) + " bootout system " + word + " >/dev/null 2>&1 || true; " + launchctl +
                 " bootstrap system " + word,
             directory / "A.app/Contents/MacOS/tool", osascript);
    pid_t pid = 0;
    for (int i = 0; i < 500 && pid == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream(file("pid")) >> pid;
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);

    const Outcome removal = runScript(std::string(launchctl) + " bootout system " + word + "; /bin/rm -f " + word);
    ::unsetenv("SIM_LAUNCHD_DIR");
    EXPECT_EQ(removal.status, 0) << removal.errors;
    EXPECT_FALSE(fs::exists(plist));
    // As on a Mac, bootout may return before the job has exited: it is gone
    // (or a zombie) soon after.
    std::string stat;
    for (int i = 0; i < 500; ++i) {
        stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty() || stat.find(") Z ") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

}  // namespace
}  // namespace velmorandi
