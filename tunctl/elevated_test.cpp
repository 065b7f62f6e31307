#include "tunctl/elevated.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

TEST(AppleScriptLiteral, EscapesQuotesBackslashesAndControlsButNotSlashes) {
    const struct {
        std::string text;
        std::string literal;
    } cases[] = {
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"/bin/rm -f /x", R"("/bin/rm -f /x")"},
        {"line\nnext\ttab\r\x01", R"("line\nnext\ttab\r\u0001")"},
        {"安装 Vé 客户端", R"("安装 Vé 客户端")"},
    };
    for (const auto& [text, literal] : cases) EXPECT_EQ(appleScriptLiteral(text), literal) << text;
}

TEST(AppleScriptLiteral, RefusesTextThatIsNotUTF8) {
    try {
        appleScriptLiteral("\xC3\x28");
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.text, cocoaErrorDomain);
    }
}

TEST(ElevationAppleScript, NamesTheApplicationInThePrompt) {
    // At run time the text holds one backslash, `"a\b"`; the literal below doubles it and turns
    // the final newline into a backslash and an `n`.
    const std::string script = "printf '%s' \"a\\b\" > /tmp/x\n";
    const std::string escaped = R"("printf '%s' \"a\\b\" > /tmp/x\n")";
    const std::string middle = " with administrator privileges with prompt ";
    // A name that is not text gives way to the next key, while an empty one is used and leaves two
    // spaces in the prompt.
    const struct {
        const char* name;
        Json info;
        std::string prompt;
    } cases[] = {
        {"display name",
         {{"CFBundleDisplayName", "Vel \"mo\" /ra\\ndi"}, {"CFBundleName", "Other"}},
         R"("安装 Vel \"mo\" /ra\\ndi TUN 网络服务")"},
        {"display name not text",
         {{"CFBundleDisplayName", 5}, {"CFBundleName", "Velmorandi"}},
         R"("安装 Velmorandi TUN 网络服务")"},
        {"empty display name",
         {{"CFBundleDisplayName", ""}, {"CFBundleName", "Velmorandi"}},
         R"("安装  TUN 网络服务")"},
        {"non-ASCII name", {{"CFBundleName", "Вельморанди"}}, R"("安装 Вельморанди TUN 网络服务")"},
        {"no name", Json::object(), R"("安装 客户端 TUN 网络服务")"},
        {"names not text",
         {{"CFBundleDisplayName", true}, {"CFBundleName", Json::array({"x"})}},
         R"("安装 客户端 TUN 网络服务")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elevationAppleScript(script, c.info), "do shell script " + escaped + middle + c.prompt) << c.name;
}

// A stand-in osascript that records its arguments and standard input, then
// exits with the status found in a file beside it.
class Elevated : public ::testing::Test {
protected:
    // Lays out just enough of a bundle for the name to be found from `tool`; no file is created at
    // that path, as it serves only to locate the list.
    Elevated() {
        fs::create_directories(directory / "A.app/Contents/MacOS");
        testing::writeFile(directory / "A.app/Contents/Info.plist",
                           R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleName</key>)"
                           R"(<string>App</string></dict></plist>)");
        // The script changes to its own directory so that the files land beside it, and ends each
        // argument with a NUL so that spaces and newlines in one cannot be taken for a boundary.
        testing::writeFile(osascript,
                           "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nprintf '%s\\0' \"$@\" > arguments\n"
                           "cat > input\nexit $(cat status)\n");
        fs::permissions(osascript, fs::perms::owner_all);
        setStatus(0);
    }

    void setStatus(int status) { testing::writeFile(directory / "status", std::to_string(status)); }

    // The two paths below are built from `directory`, so it must be declared before them.
    testing::TemporaryDirectory directory;
    const fs::path osascript = directory / "osascript";
    const fs::path tool = directory / "A.app/Contents/MacOS/velmorandi-tunctl";
};

TEST_F(Elevated, RunsOsascriptWithTheAppleScriptAndNoInput) {
    elevated("/bin/echo 'x'", tool, osascript);
    const std::string expected =
        "-e" + std::string(1, '\0') +
        R"(do shell script "/bin/echo 'x'" with administrator privileges with prompt "安装 App TUN 网络服务")" +
        std::string(1, '\0');
    EXPECT_EQ(testing::readFile(directory / "arguments"), expected);
    // Empty because the child's input is the null device, so `cat` ends at once.
    EXPECT_EQ(testing::readFile(directory / "input"), "");
}

TEST_F(Elevated, AnyOtherStatusThanZeroIsTheElevationFailure) {
    for (const int status : {1, 2, 255}) {
        setStatus(status);
        try {
            elevated("true", tool, osascript);
            ADD_FAILURE() << status;
        } catch (const Error& error) {
            EXPECT_EQ(error.text, "管理员授权已取消或服务安装失败");
            EXPECT_EQ(error.code, 1);
        }
    }
}

TEST_F(Elevated, ALaunchFailureIsRaisedAsItIs) {
    try {
        elevated("true", tool, directory / "missing");
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.text, cocoaErrorDomain);
    }
}

}  // namespace
}  // namespace velmorandi
