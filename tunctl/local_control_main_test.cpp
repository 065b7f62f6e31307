#include "tunctl/local_control_main.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/error.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/testing.hpp"
#include "tunctl/install_service.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string parseErrorLine = "{\"ok\":false,\"error\":\"NSCocoaErrorDomain\"}\n";
// Has to equal the encoder's output exactly, without spaces.
const std::string probe = R"({"action":"ping"})";
const std::string answered = R"({"ok":true,"running":false,"diagnostics":true})";
// Serves as a scripted reply in the fixture tests and as the expected output of the built tool
// when no service is there to answer.
const std::string communicationFailure =
    R"({"ok":false,"error":"TUN 服务通信失败（4099），请重新安装 TUN 服务后重试"})";

// Records what the tool asks of the world and answers from a script.
class LocalControlMainTest : public ::testing::Test {
protected:
    LocalControl control() {
        return {
            .rpc =
                [this](std::string_view request) {
                    // Recorded before the reply is chosen, so the size is the number of this call,
                    // counted from 1.
                    requests.emplace_back(request);
                    // With three replies, calls 1 to 3 take entries 0 to 2 and call 4 takes entry
                    // 2 again. Clearing `requests` therefore also starts the script over.
                    return replies.empty() ? std::string("unscripted")
                                           : replies.at(std::min(requests.size(), replies.size()) - 1);
                },
            .installService =
                [this] {
                    ++installs;
                    // Counted first, so a failed installation still shows in `installs`.
                    if (installError) throw *installError;
                },
            .elevated =
                [this](const std::string& script) {
                    scripts.push_back(script);
                    if (elevationError) throw *elevationError;
                },
            .pause = [this](std::chrono::milliseconds duration) { pauses.push_back(duration); },
            .launchDaemonPropertyList = directory / "daemon.plist",
        };
    }

    // Runs the tool on `input`; returns its exit status and keeps its output.
    int run(const std::string& input) {
        // The in-memory writer appends, so text from an earlier run would otherwise stay in front.
        output.clear();
        return LocalControlMain::main(ToolIO::inMemory(input, output), control());
    }

    testing::TemporaryDirectory directory;
    std::vector<std::string> replies;  // the last one repeats
    // While set, each is thrown by its callback on every call.
    std::optional<Error> installError, elevationError;
    std::vector<std::string> requests, scripts;
    std::vector<std::chrono::milliseconds> pauses;
    int installs = 0;
    std::string output;
};

// An object of exactly `size` bytes whose "action" is forwarded.
std::string paddedRequest(std::size_t size) {
    // The frame takes 24 and 2 bytes, so `size` must be at least 26; a smaller one would wrap
    // around in the unsigned subtraction. For 1,100,000 the padding is 1,099,974 bytes.
    const std::string head = R"({"action":"logs","pad":")", tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(LocalControlMainTest, RefusesTooLargeOrNonObjectInputWithNoOutput) {
    // The first is one byte over the limit, and the blanks are refused for their size although
    // they are not JSON either. The arrays are parsed and then refused, even the one that holds a
    // register request.
    const std::string cases[] = {paddedRequest(1'100'001), std::string(5'000'000, ' '), "[]",
                                 "[{\"action\":\"register\"}]", " [1, 2] "};
    for (const auto& input : cases) {
        EXPECT_EQ(run(input), 65) << input.substr(0, 40);
        EXPECT_EQ(output, "");
    }
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(installs, 0);
}

TEST_F(LocalControlMainTest, AnswersUnparseableInputWithTheParserErrorLine) {
    // Bare strings, numbers, true and null take the parser's error path and not the refusal with
    // 65. The blanks at the end fill the limit exactly, so they still reach the parser.
    const std::string cases[] = {"",
                                 "\"text\"",
                                 "12",
                                 "true",
                                 "null",
                                 "{",
                                 "{\"action\":\"register\"} x",
                                 "\xff\xfe{}"s,
                                 std::string(1'100'000, ' ')};
    for (const auto& input : cases) {
        EXPECT_EQ(run(input), 0) << input.substr(0, 40);
        EXPECT_EQ(output, parseErrorLine);
    }
    EXPECT_TRUE(requests.empty());
}

TEST_F(LocalControlMainTest, ForwardsEveryOtherRequestByteForByte) {
    // Spacing and line ends must survive, which they would not if the parsed object were encoded
    // again. The near misses in case, trailing space or type show that an action has to match
    // exactly to be handled in the tool.
    const std::string cases[] = {
        R"({"action":"logs"})",        "  {\"b\" : [1, \"/\"],\n \"action\" : \"start\" }\n",
        R"({"action":"Register"})",    R"({"action":"SERVICE-STATUS"})",
        R"({"action":"unregister "})", R"({"action":5})",
        R"({"action":null})",          R"({"action":["register"]})",
        R"({"other":"register"})",     "{}",
        paddedRequest(1'100'000),
    };
    replies = {"service reply without a line end"};
    for (const auto& input : cases) {
        requests.clear();
        EXPECT_EQ(run(input), 0);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], input);
        EXPECT_EQ(output, replies[0]);
    }
    // A script of one empty reply, unlike an empty script, which would answer "unscripted".
    replies = {""};
    EXPECT_EQ(run(R"({"action":"logs"})"), 0);
    EXPECT_EQ(output, "") << "a zero-byte reply is passed on as it is";
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(scripts.empty());
}

TEST_F(LocalControlMainTest, RegisterWritesTheFirstProbeReplyThatPasses) {
    replies = {answered};
    EXPECT_EQ(run(R"({"action":"register","extra":1})"), 0);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(requests, std::vector<std::string>{probe});
    // No pause comes before the first probe.
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(output, answered);
}

TEST_F(LocalControlMainTest, RegisterProbesUntilTheServiceAnswers) {
    replies = {communicationFailure, R"({"ok":false,"error":"Invalid request"})", answered};
    EXPECT_EQ(run(R"({"action":"register"})"), 0);
    // Two replies fail, one for its communication error and one for its "ok" of false, so the
    // third probe is the one reported. The two pauses lie between the three probes.
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{250ms, 250ms}));
    EXPECT_EQ(output, answered);
}

TEST_F(LocalControlMainTest, RegisterGivesUpAfterNineProbesWithTheLastReply) {
    // This `probe` hides the constant of the same name inside the loop only; the comparison of
    // requests below uses the constant again.
    for (int probe = 1; probe <= 9; ++probe)
        replies.push_back("{\"ok\":false,\"probe\":" + std::to_string(probe) + "}");
    EXPECT_EQ(run(R"({"action":"register"})"), 0);
    EXPECT_EQ(requests, std::vector<std::string>(9, probe));
    // One pause fewer than probes, since none follows the last.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(8, 250ms));
    EXPECT_EQ(output, R"({"ok":false,"probe":9})");
}

TEST_F(LocalControlMainTest, RegisterReportsAnInstallFailureWithoutProbing) {
    installError = Error("TUN helper integrity check failed", 1);
    EXPECT_EQ(run(R"({"action":"register"})"), 0);
    EXPECT_EQ(output, "{\"ok\":false,\"error\":\"TUN helper integrity check failed\"}\n");
    // A ping after a failed installation might reach an older service and hide the failure.
    EXPECT_TRUE(requests.empty());
}

TEST_F(LocalControlMainTest, ServiceStatusJudgesTheProbeReply) {
    const struct {
        std::string reply;
        bool passes;
    } cases[] = {
        {R"({"ok":true})", true},      {answered, true},
        {R"({"ok":false})", false},    {R"({"ok":1})", false},
        {R"({"ok":"true"})", false},   {R"({"running":true})", false},
        {R"([{"ok":true}])", false},   {"", false},
        {communicationFailure, false},
    };
    // No property list exists in this fixture's directory, so each reply that does not pass ends
    // in status 0 and is not itself shown.
    for (const auto& [reply, passes] : cases) {
        replies = {reply};
        requests.clear();
        EXPECT_EQ(run(R"({"action":"service-status"})"), 0);
        EXPECT_EQ(requests, std::vector<std::string>{probe});
        EXPECT_EQ(output, passes ? "{\"ok\":true,\"status\":1}\n" : "{\"ok\":true,\"status\":0}\n") << reply;
    }
}

TEST_F(LocalControlMainTest, ServiceStatusOfARegisteredSilentServiceIsTheProbeReply) {
    replies = {communicationFailure};
    // The link's target does not exist yet, so the property list counts as missing although the
    // link is there.
    fs::create_symlink(directory / "elsewhere.plist", directory / "daemon.plist");
    EXPECT_EQ(run(R"({"action":"service-status"})"), 0);
    EXPECT_EQ(output, "{\"ok\":true,\"status\":0}\n") << "a link to nothing is no property list";

    // Writing the target makes the untouched link resolve. The same silent service is now
    // registered, and its reply is passed on without a line end.
    testing::writeFile(directory / "elsewhere.plist", "<plist/>");
    EXPECT_EQ(run(R"({"action":"service-status"})"), 0);
    EXPECT_EQ(output, communicationFailure);
}

TEST_F(LocalControlMainTest, UnregisterBootsOutAndRemovesThePropertyList) {
    EXPECT_EQ(run(R"({"action":"unregister"})"), 0);
    const std::string path = (directory / "daemon.plist").string();
    // The path appears twice, quoted each time, in one script, so a single elevation covers both
    // commands.
    EXPECT_EQ(scripts,
              std::vector<std::string>{"/bin/launchctl bootout system '" + path + "'; /bin/rm -f '" + path + "'"});
    EXPECT_EQ(output, "{\"ok\":true}\n");
    EXPECT_TRUE(requests.empty()) << "nothing is asked of the service first";

    // The script is recorded before the error is thrown; what matters here is that the failure
    // becomes a reply and not an exit status.
    elevationError = Error("管理员授权已取消或服务安装失败", 1);
    EXPECT_EQ(run(R"({"action":"unregister"})"), 0);
    EXPECT_EQ(output, "{\"ok\":false,\"error\":\"管理员授权已取消或服务安装失败\"}\n");
}

TEST_F(LocalControlMainTest, BadInputNeverCrashes) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    // The long runs of brackets stay below the size limit and so test the parser with extreme
    // nesting. The third input holds an encoded surrogate, which is not valid UTF-8, and the
    // fourth names its action twice.
    std::vector<std::string> inputs{std::string(200'000, '['), std::string(200'000, '{'),
                                    "{\"action\":\"\xed\xa0\x80\"}", "{\"action\":\"register\",\"action\":\"logs\"}"};
    for (int length : {1, 2, 16, 1000, 1'100'000, 1'100'001}) {
        std::string bytes(static_cast<std::size_t>(length), '\0');
        for (char& byte : bytes) byte = static_cast<char>(random());
        inputs.push_back(bytes);
        // Random bytes inside a string may include quotes, control characters or broken UTF-8, so
        // these inputs go wrong deeper in the parser than plain noise does.
        inputs.push_back("{\"action\":\"" + bytes.substr(0, 100) + "\"}");
    }
    replies = {"r"};
    for (const auto& input : inputs) {
        const int status = run(input);
        EXPECT_TRUE(status == 0 || status == 65);
    }
    EXPECT_EQ(installs, 0) << "the last duplicate member counts";
}

TEST(LocalControlSystem, RemovesTheInstalledPropertyList) {
    // Only the path is compared; none of the real callbacks is called, so nothing on the machine
    // changes.
    EXPECT_EQ(LocalControl::system("/A.app/Contents/MacOS/velmorandi-tunctl").launchDaemonPropertyList,
              launchDaemonPropertyListPath());
}

// The built tool, with its standard input from a file.
struct ToolRun {
    int status;
    std::string output;
};

// The two paths go in as $0 and $1 and not as part of the script, so they need no quoting. Since
// exec replaces the shell, the status is the tool's own. Error output is discarded to keep it out
// of the comparison.
ToolRun runTool(const std::string& input) {
    testing::TemporaryDirectory directory;
    testing::writeFile(directory / "input", input);
    const ChildResult result =
        runChild("/bin/sh", {"-c", "exec \"$0\" < \"$1\"", TUNCTL_PATH, (directory / "input").string()},
                 {.output = ChildOutput::errorsDiscarded});
    return {result.status, result.output};
}

TEST(Tunctl, AnswersOnStandardOutputWithTheExitStatus) {
    const struct {
        const char* name;
        std::string input;
        int status;
        std::string output;
    } cases[] = {
        {"one byte too large", paddedRequest(1'100'001), 65, ""},
        {"exactly the limit, not JSON", std::string(1'100'000, ' '), 0, parseErrorLine},
        {"empty", "", 0, parseErrorLine},
        {"bare string", "\"register\"", 0, parseErrorLine},
        {"binary", "\x00\x01\xff{"s, 0, parseErrorLine},
        {"a request, a NUL and more", "{\"action\":\"service-status\"}\0{}"s, 0, parseErrorLine},
        {"array", "[]", 65, ""},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool(c.input);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.output, c.output) << c.name;
    }
}

TEST(Tunctl, WithoutAServiceForwardedRequestsGetTheCommunicationFailure) {
    const ToolRun run = runTool(R"({"action":"logs"})");
    EXPECT_EQ(run.status, 0);
    // There is no line end, because the failure comes back from the call to the service and is
    // passed on like any reply.
    EXPECT_EQ(run.output, communicationFailure);
}

TEST(Tunctl, WithoutAServiceOrItsPropertyListTheStatusIsNotInstalled) {
    // With the property list in place the tool would report status 1 or the probe's reply, so the
    // expectation below holds only without it.
    if (fs::exists(launchDaemonPropertyListPath())) GTEST_SKIP() << "this machine has the service registered";
    const ToolRun run = runTool(R"({"action":"service-status"})");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "{\"ok\":true,\"status\":0}\n");
}

}  // namespace
}  // namespace velmorandi
