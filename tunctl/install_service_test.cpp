#include "tunctl/install_service.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "platform/error.hpp"
#include "platform/formats/property_list.hpp"
#include "platform/process/process.hpp"
#include "platform/security/sha256.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

constexpr const char* stateDirectory = "/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10.tun";
constexpr const char* launchDaemon = "/Library/LaunchDaemons/com.velmorandi.app.4e9d21c07ab83f5e6d10.tun.plist";
// The fixture's hash callback returns this text, and the script is expected to write it unchanged
// to control.cdhash.
constexpr const char* controlHash = "00112233445566778899aabbccddeeff01234567";

const std::string expectedPropertyList = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>AssociatedBundleIdentifiers</key>
	<array>
		<string>com.velmorandi.app.4e9d21c07ab83f5e6d10</string>
	</array>
	<key>KeepAlive</key>
	<dict>
		<key>SuccessfulExit</key>
		<false/>
	</dict>
	<key>Label</key>
	<string>com.velmorandi.app.4e9d21c07ab83f5e6d10.tun</string>
	<key>MachServices</key>
	<dict>
		<key>com.velmorandi.app.4e9d21c07ab83f5e6d10.tun</key>
		<true/>
	</dict>
	<key>ProcessType</key>
	<string>Interactive</string>
	<key>ProgramArguments</key>
	<array>
		<string>/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10.tun/service/Contents/MacOS/velmorandi-tun-helper</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
</dict>
</plist>
)";

// The search goes on behind the inserted value, so a value may contain the placeholder itself:
// turning ' into '\'' makes Vel'mo into Vel'\''mo and then stops. The placeholder must not be
// empty, since an empty one is found at every position and the loop would not end.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// An application bundle whose name holds a single quote, with the shipped
// daemon inside; two engines whose table order is not their name order.
class InstallService : public ::testing::Test {
protected:
    // Only the daemon is written to disk. The two engines exist as pins alone, so the expected
    // script does not depend on engine files being present.
    InstallService() {
        fs::create_directories(bundle / "Contents/MacOS");
        testing::writeFile(bundle / "Contents/MacOS/velmorandi-tun-helper", helper);
    }

    // Gives an Installer that passes its checks when `pin` is the digest of the daemon on disk.
    // Its callbacks hold a pointer to the fixture, so it must not be used after the test has
    // ended.
    Installer installer(std::string_view pin) {
        return {
            .toolPath = bundle / "Contents/MacOS/velmorandi-tunctl",
            .helperPin = pin,
            .corePins = cores,
            .controlHash =
                [this] {
                    // Counted so that a test can tell one read from none: a full run expects 1, a
                    // refused one 0.
                    ++hashReads;
                    return std::string(controlHash);
                },
            .elevated = [this](const std::string& script) { elevatedScript = script; },
        };
    }

    // The Contents path as it stands inside its single-quoted words.
    std::string quotedContents() const { return replaced((bundle / "Contents").string(), "'", "'\\''"); }

    // Declared first because members are initialised in order of declaration, and `bundle` is
    // built from it.
    testing::TemporaryDirectory directory;
    const fs::path bundle = directory / "Vel'mo.app";
    const std::string helper = "the daemon as built";
    // Must stay below `helper`, whose bytes it hashes during initialisation.
    const std::string helperDigest = sha256Hex(helper);
    const PinTable cores{{"ruvo", std::string(64, 'b')}, {"alpha", std::string(64, 'a')}};
    int hashReads = 0;
    // Unset means that elevation was never asked for, which an empty string could not tell apart
    // from an empty script.
    std::optional<std::string> elevatedScript;
};

TEST_F(InstallService, PropertyListHoldsTheSixEntriesAsXML) {
    EXPECT_EQ(launchDaemonPropertyList(), expectedPropertyList);
    EXPECT_EQ(launchDaemonPropertyListPath(), launchDaemon);
}

// The pin table names ruvo before alpha, yet alpha has to come first in the result. Each entry
// pairs an absolute source with a destination that begins at Contents, which the script later
// appends to its staging directory.
TEST_F(InstallService, ListsTheServiceFirstThenTheCoresByName) {
    const fs::path contents = bundle / "Contents";
    EXPECT_EQ(
        installFiles(contents, helperDigest, cores),
        (std::vector<InstallFile>{
            {(contents / "MacOS/velmorandi-tun-helper").string(), "Contents/MacOS/velmorandi-tun-helper", helperDigest},
            {(contents / "Resources/resources/cores/alpha").string(), "Contents/Resources/resources/cores/alpha",
             std::string(64, 'a')},
            {(contents / "Resources/resources/cores/ruvo").string(), "Contents/Resources/resources/cores/ruvo",
             std::string(64, 'b')},
        }));
}

TEST_F(InstallService, RunsTheWholeScriptOnce) {
    installService(installer(helperDigest));
    ASSERT_TRUE(elevatedScript);

    std::string expected =
        R"s(set -eu; umask 077; test ! -L '@D@'; if test -e '@D@'; then test "$(/usr/bin/stat -f %u '@D@')" = 0; fi; )s"
        R"s(/bin/mkdir -p '@D@'; /bin/chmod 755 '@D@'; /bin/mkdir -p /Library/PrivilegedHelperTools; )s"
        R"s(stage=$(/usr/bin/mktemp -d /Library/PrivilegedHelperTools/velmorandi-tun.XXXXXX); )s"
        R"s(trap '/bin/rm -rf "$stage"' EXIT; )s"
        R"s(/bin/mkdir -p "$stage/Contents/MacOS" "$stage/Contents/Resources/resources/cores"; )s"
        R"s(/usr/bin/install -m 755 '@C@/MacOS/velmorandi-tun-helper' "$stage/Contents/MacOS/velmorandi-tun-helper"; )s"
        R"s(test "$(/usr/bin/shasum -a 256 "$stage/Contents/MacOS/velmorandi-tun-helper" | /usr/bin/cut -d ' ' -f 1)" = '@H@'; )s"
        R"s(/usr/bin/install -m 700 '@C@/Resources/resources/cores/alpha' "$stage/Contents/Resources/resources/cores/alpha"; )s"
        R"s(test "$(/usr/bin/shasum -a 256 "$stage/Contents/Resources/resources/cores/alpha" | /usr/bin/cut -d ' ' -f 1)" = '@A@'; )s"
        R"s(/usr/bin/install -m 700 '@C@/Resources/resources/cores/ruvo' "$stage/Contents/Resources/resources/cores/ruvo"; )s"
        R"s(test "$(/usr/bin/shasum -a 256 "$stage/Contents/Resources/resources/cores/ruvo" | /usr/bin/cut -d ' ' -f 1)" = '@B@'; )s"
        R"s(/bin/chmod 755 "$stage" "$stage/Contents" "$stage/Contents/MacOS"; )s"
        R"s(/usr/bin/codesign --verify --strict "$stage/Contents/MacOS/velmorandi-tun-helper"; )s"
        R"s(/bin/launchctl bootout system '@P@' >/dev/null 2>&1 || true; )s"
        R"s(/bin/rm -rf '@D@/service' '@D@/service.app'; /bin/mv "$stage" '@D@/service'; )s"
        R"s(/usr/bin/printf %s '@X@' > '@D@/control.cdhash'; /bin/chmod 600 '@D@/control.cdhash'; )s"
        R"s(/usr/bin/printf %s '@L@' > '@P@'; /bin/chmod 600 '@P@'; )s"
        R"s(tries=0; until /bin/launchctl bootstrap system '@P@' 2>/dev/null; do status=$?; tries=$((tries + 1)); )s"
        R"s(test $status = 5 && test $tries -lt 100 || { /bin/launchctl bootstrap system '@P@'; exit; }; /bin/sleep 0.25; done)s";
    expected = replaced(expected, "@D@", stateDirectory);
    expected = replaced(expected, "@P@", launchDaemon);
    expected = replaced(expected, "@C@", quotedContents());
    expected = replaced(expected, "@H@", helperDigest);
    expected = replaced(expected, "@A@", std::string(64, 'a'));
    expected = replaced(expected, "@B@", std::string(64, 'b'));
    expected = replaced(expected, "@X@", controlHash);
    expected = replaced(expected, "@L@", expectedPropertyList);
    EXPECT_EQ(*elevatedScript, expected);
    EXPECT_EQ(hashReads, 1);

    const ChildResult syntax = runChild("/bin/sh", {"-n", "-c", *elevatedScript});
    EXPECT_EQ(syntax.status, 0) << syntax.output;
}

TEST(InstallScript, TakesPlaceholderNamesInValuesAsText) {
    const std::vector<InstallFile> files{
        {"/Apps/@STATE@.app/helper", "Contents/MacOS/velmorandi-tun-helper", "@DIGEST@"}};
    const std::string script = installScript(files, "@PLIST@", "@FILES@");
    for (const char* word :
         {"-m 755 '/Apps/@STATE@.app/helper' ", " = '@DIGEST@'; ", "printf %s '@PLIST@' > ", "printf %s '@FILES@' > "})
        EXPECT_NE(script.find(word), std::string::npos) << word;
}

TEST_F(InstallService, RefusesBeforeThePromptWhatFailsItsChecks) {
    const fs::path shipped = bundle / "Contents/MacOS/velmorandi-tun-helper";
    std::string oneByteOff = helper;
    oneByteOff.back() ^= 1;
    std::string uppercaseDigest = helperDigest;
    for (char& digit : uppercaseDigest) digit = static_cast<char>(std::toupper(digit));
    const char* integrity = "TUN helper integrity check failed";
    const struct {
        const char* name;
        std::optional<std::string> shippedBytes;
        std::string pin;
        const char* text;
    } cases[] = {
        {"service executable missing", std::nullopt, helperDigest, "NSCocoaErrorDomain"},
        {"one byte different", oneByteOff, helperDigest, integrity},
        {"no pin in this build", helper, "", integrity},
        {"pin in uppercase", helper, uppercaseDigest, integrity},
    };
    for (const auto& c : cases) {
        if (c.shippedBytes)
            testing::writeFile(shipped, *c.shippedBytes);
        else
            fs::remove(shipped);
        try {
            installService(installer(c.pin));
            ADD_FAILURE() << c.name;
        } catch (const Error& error) {
            EXPECT_EQ(error.text, c.text) << c.name;
        }
        EXPECT_FALSE(elevatedScript) << c.name;
        EXPECT_EQ(hashReads, 0) << c.name;
    }
}

TEST_F(InstallService, ASignatureFailureStopsBeforeThePrompt) {
    for (const char* text : {"Control signature missing", "Control signature invalid"}) {
        Installer failing = installer(helperDigest);
        failing.controlHash = [text]() -> std::string { throw Error(text, 1); };
        try {
            installService(failing);
            ADD_FAILURE() << text;
        } catch (const Error& error) {
            EXPECT_EQ(error.text, text);
        }
        EXPECT_FALSE(elevatedScript);
    }
}

TEST_F(InstallService, PassesTheElevationErrorOn) {
    Installer cancelled = installer(helperDigest);
    cancelled.elevated = [](const std::string&) { throw Error("管理员授权已取消或服务安装失败", 1); };
    try {
        installService(cancelled);
        FAIL();
    } catch (const Error& error) {
        EXPECT_EQ(error.text, "管理员授权已取消或服务安装失败");
    }
}

}  // namespace
}  // namespace velmorandi
