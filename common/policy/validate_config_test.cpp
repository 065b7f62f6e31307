/*
 * Feeds configurations as text to validateConfig and compares the outcome as one string, either
 * "accepted" or the error text with its code. The tables of Case start from a smallest passing
 * configuration and change a copy of it, so the outcome can be put down to that change. Other
 * tests pass raw JSON text where escapes, member order or repeated names matter. Where a refusal
 * names a member, it gives the keys from the root, without array positions.
 */
#include "common/policy/validate_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

using namespace std::string_literals;

constexpr const char* secret = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// The smallest configuration that passes, TUN on.
Json minimal() {
    // Each of the three members is needed: without the controller or the secret the answer is code
    // 3, without the switch code 4.
    return {{"external-controller", "127.0.0.1:9090"}, {"secret", secret}, {"tun", {{"enable", true}}}};
}

// The smallest configuration without TUN that passes.
Json minimalWithoutTUN() {
    // With "enable" false the last three members come into play; with TUN on they could be left
    // out.
    return {{"external-controller", "127.0.0.1:9090"},
            {"secret", secret},
            {"tun", {{"enable", false}}},
            {"mixed-port", 7890},
            {"bind-address", "127.0.0.1"},
            {"allow-lan", false}};
}

std::string refusal(std::string_view data, std::string_view engine = "ruvo") {
    try {
        validateConfig(data, engine);
    } catch (const Error& error) {
        // Joining text and code lets one comparison check both: "Invalid configuration" with code
        // 1 becomes "Invalid configuration (1)".
        return error.text + " (" + std::to_string(error.code) + ")";
    }
    return "accepted";
}

std::string refusalOf(const Json& config) {
    // dump writes the object out so that it goes through the JSON reader as text. Strings in a
    // case must be valid UTF-8, or dump itself throws.
    return refusal(config.dump());
}

// One row of a table: the name shows up in a failure message, `change` edits a copy of the base,
// and `expected` is the string refusal returns.
struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
};

void expectAll(const Json& base, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one change from leaking into the next.
        Json config = base;
        c.change(config);
        EXPECT_EQ(refusalOf(config), c.expected);
    }
}

// Both prefixes end where the dotted key path begins; the code follows the path, as in noFiles +
// "proxies.path (2)".
const std::string noFiles = "TUN 服务不允许文件或脚本配置：";
const std::string badPath = "TUN 网络请求路径无效：";

TEST(ValidateConfig, AcceptsARealisticConfiguration) {
    const std::string data = testing::readFile(POLICY_TESTDATA "/tun_config.json");
    ASSERT_FALSE(data.empty());
    const Json result = validateConfig(data, "ruvo");
    EXPECT_EQ(result["profile"], Json::parse(R"({"store-selected":false,"store-fake-ip":false})"));
    Json original = Json::parse(data);
    // Copying the new profile into the original makes every remaining difference a change
    // validateConfig must not make.
    original["profile"] = result["profile"];
    EXPECT_EQ(result, original) << "only the profile may change";
    EXPECT_EQ(result.begin().key(), "mixed-port") << "member order is kept";
}

TEST(ValidateConfig, ReplacesTheProfileWhateverItHeld) {
    // The null entry stands for no "profile" at all; the others hold a wrong type and an object
    // whose extra member must disappear.
    for (const Json& profile : {Json(), Json("x"), Json::parse(R"({"store-selected":true,"other":1})")}) {
        Json config = minimal();
        if (!profile.is_null()) config["profile"] = profile;
        EXPECT_EQ(validateConfig(config.dump(), "ruvo")["profile"],
                  Json::parse(R"({"store-selected":false,"store-fake-ip":false})"));
    }
}

TEST(ValidateConfig, RefusesSizeEngineAndShape) {
    EXPECT_EQ(refusal(minimal().dump(), "Ruvo"), "Invalid configuration (1)");
    EXPECT_EQ(refusal(minimal().dump(), ""), "Invalid configuration (1)");
    // An array parses and fails the object check with code 1, while the bare string below is
    // stopped by the reader and gets its code 3840.
    EXPECT_EQ(refusal("[]"), "Invalid configuration (1)");
    EXPECT_EQ(refusal("not json"), "NSCocoaErrorDomain (3840)");
    EXPECT_EQ(refusal("\"text\""), "NSCocoaErrorDomain (3840)");
    // 1 << 20 is exactly maxConfigBytes, so the text passes the size check and it is the reader
    // that must refuse this nesting with an ordinary Error.
    EXPECT_EQ(refusal(std::string(1 << 20, '[')), "NSCocoaErrorDomain (3840)");
}

TEST(ValidateConfig, SizeLimitIsExactlyOneMebibyte) {
    std::string data = minimal().dump();
    // The blanks go in front of the closing brace, where JSON allows them, so the text grows to
    // the limit and still means the same.
    data.insert(data.size() - 1, std::string(maxConfigBytes - data.size(), ' '));
    ASSERT_EQ(data.size(), 1'048'576u);
    EXPECT_EQ(refusal(data), "accepted");
    data.insert(data.size() - 1, " ");
    EXPECT_EQ(refusal(data), "Invalid configuration (1)");
}

TEST(ValidateConfig, ControllerMustBeAuthenticatedLoopback) {
    const std::string refused = "Controller must use authenticated loopback (3)";
    // The ports cover both ends of 1 to 65535 and the numbers just outside, 0 and 65536; the
    // secrets of 63 and 65 digits do the same for the length.
    expectAll(minimal(),
              {
                  {"port 1", [](Json& c) { c["external-controller"] = "127.0.0.1:1"; }, "accepted"},
                  {"port 65535", [](Json& c) { c["external-controller"] = "127.0.0.1:65535"; }, "accepted"},
                  {"port with a plus", [](Json& c) { c["external-controller"] = "127.0.0.1:+9090"; }, "accepted"},
                  {"uppercase secret", [](Json& c) { c["secret"] = std::string(64, 'F'); }, "accepted"},
                  {"port 0", [](Json& c) { c["external-controller"] = "127.0.0.1:0"; }, refused},
                  {"empty port", [](Json& c) { c["external-controller"] = "127.0.0.1:"; }, refused},
                  {"port 65536", [](Json& c) { c["external-controller"] = "127.0.0.1:65536"; }, refused},
                  {"negative port", [](Json& c) { c["external-controller"] = "127.0.0.1:-1"; }, refused},
                  {"port with a blank", [](Json& c) { c["external-controller"] = "127.0.0.1: 9090"; }, refused},
                  {"port and path", [](Json& c) { c["external-controller"] = "127.0.0.1:9090/"; }, refused},
                  {"localhost", [](Json& c) { c["external-controller"] = "localhost:9090"; }, refused},
                  {"any address", [](Json& c) { c["external-controller"] = "0.0.0.0:9090"; }, refused},
                  {"other loopback", [](Json& c) { c["external-controller"] = "127.0.0.10:9090"; }, refused},
                  {"no controller", [](Json& c) { c.erase("external-controller"); }, refused},
                  {"numeric controller", [](Json& c) { c["external-controller"] = 9090; }, refused},
                  {"no secret", [](Json& c) { c.erase("secret"); }, refused},
                  {"secret of 63", [](Json& c) { c["secret"] = std::string(63, 'a'); }, refused},
                  {"secret of 65", [](Json& c) { c["secret"] = std::string(65, 'a'); }, refused},
                  {"secret with a g", [](Json& c) { c["secret"] = "g" + std::string(63, 'a'); }, refused},
                  {"numeric secret", [](Json& c) { c["secret"] = 1; }, refused},
              });
}

TEST(ValidateConfig, TUNSwitchMustBeABoolean) {
    const std::string missing = "Missing TUN switch (4)";
    const std::string listener = "Service without TUN requires loopback mixed listener (4)";
    // The first case sets three listener members that would each be refused without TUN; with the
    // switch on they are not looked at.
    expectAll(
        minimal(),
        {
            {"enabled with an open listener",
             [](Json& c) { c["mixed-port"] = "x", c["bind-address"] = "0.0.0.0", c["allow-lan"] = true; }, "accepted"},
            {"no tun", [](Json& c) { c.erase("tun"); }, missing},
            {"tun not an object", [](Json& c) { c["tun"] = true; }, missing},
            {"tun without enable", [](Json& c) { c["tun"] = Json::object(); }, missing},
            {"enable as 1", [](Json& c) { c["tun"]["enable"] = 1; }, missing},
            {"enable as text", [](Json& c) { c["tun"]["enable"] = "true"; }, missing},
        });
    // Nothing is converted to fit: "allow-lan" must be a real boolean, not 0, and the port a JSON
    // number, not text. The number must be whole but may be written as 7890.0.
    expectAll(minimalWithoutTUN(),
              {
                  {"loopback listener", [](Json&) {}, "accepted"},
                  {"port 1", [](Json& c) { c["mixed-port"] = 1; }, "accepted"},
                  {"port 65535", [](Json& c) { c["mixed-port"] = 65535; }, "accepted"},
                  {"port with zero fraction", [](Json& c) { c["mixed-port"] = 7890.0; }, "accepted"},
                  {"no allow-lan", [](Json& c) { c.erase("allow-lan"); }, listener},
                  {"allow-lan true", [](Json& c) { c["allow-lan"] = true; }, listener},
                  {"allow-lan 0", [](Json& c) { c["allow-lan"] = 0; }, listener},
                  {"bind to any", [](Json& c) { c["bind-address"] = "0.0.0.0"; }, listener},
                  {"no bind address", [](Json& c) { c.erase("bind-address"); }, listener},
                  {"port 0", [](Json& c) { c["mixed-port"] = 0; }, listener},
                  {"port 65536", [](Json& c) { c["mixed-port"] = 65536; }, listener},
                  {"negative port", [](Json& c) { c["mixed-port"] = -7890; }, listener},
                  {"fractional port", [](Json& c) { c["mixed-port"] = 7890.5; }, listener},
                  {"boolean port", [](Json& c) { c["mixed-port"] = true; }, listener},
                  {"port as text", [](Json& c) { c["mixed-port"] = "7890"; }, listener},
                  {"no port", [](Json& c) { c.erase("mixed-port"); }, listener},
              });
}

TEST(ValidateConfig, RefusesFileAndScriptKeysAtAnyDepth) {
    // The list repeats refusedKeys by hand, except "rule-providers", which at the top level gets
    // another error text; a key added there needs adding here to be covered.
    const char* keys[] = {"script",
                          "external-ui-url",
                          "external-controller-unix",
                          "external-controller-pipe",
                          "proxy-providers",
                          "certificate-path",
                          "private-key-path",
                          "cache_file",
                          "external_ui_download_url",
                          "geoip",
                          "geosite",
                          "mmdb",
                          "hosts-file",
                          "log-output",
                          "output",
                          "execute",
                          "command",
                          "working-directory",
                          "include",
                          "include-path",
                          "rules-path",
                          "ca_path"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        // Null, empty text, false and an empty object are refused alike: the key alone decides,
        // unlike "external-ui", which may be empty.
        for (const Json& value : {Json(), Json(""), Json(false), Json::object()}) {
            Json top = minimal();
            top[key] = value;
            EXPECT_EQ(refusalOf(top), noFiles + key + " (2)");
        }
        Json nested = minimal();
        // The offender sits in the second proxy, yet the expected path has no index, because
        // arrays add nothing to it.
        nested["proxies"] = Json::array({Json::object(), {{"name", "a"}, {"tls-opts", {{key, "x"}}}}});
        EXPECT_EQ(refusalOf(nested), noFiles + "proxies.tls-opts." + key + " (2)");
        Json inArrays = minimal();
        inArrays["dns"] = {{"fallback", Json::array({Json::array({{{key, 1}}})})}};
        EXPECT_EQ(refusalOf(inArrays), noFiles + "dns.fallback." + key + " (2)");
    }
}

TEST(ValidateConfig, RefusedKeyIsJudgedByItsDecodedText) {
    EXPECT_EQ(refusal(R"({"tun":{"enable":true},"\u0073cript":"x"})"), noFiles + "script (2)");
    EXPECT_EQ(refusal(R"({"dns":{"geo\u0069p":true}})"), noFiles + "dns.geoip (2)");
    EXPECT_EQ(refusal(R"({"":{"script":1}})"), noFiles + ".script (2)") << "an empty key is a key";
    EXPECT_EQ(refusal(R"({"":{"":{"geoip":1}}})"), noFiles + "..geoip (2)");
    EXPECT_EQ(refusal(R"({"a":{"":{"mmdb":1}}})"), noFiles + "a..mmdb (2)");
    // The decoded key has a NUL in the middle and is seven characters long, so it differs from
    // "script" when whole strings are compared. The rest of the text is a full valid
    // configuration, as acceptance needs the later rules to pass too.
    EXPECT_EQ(refusal(R"({"scr\u0000ipt":1,"external-controller":"127.0.0.1:1","secret":")" + std::string(64, 'a') +
                      R"(","tun":{"enable":true}})"),
              "accepted");
    EXPECT_EQ(refusal(R"({"Script":1,"external-controller":"127.0.0.1:1","secret":")" + std::string(64, 'a') +
                      R"(","tun":{"enable":true}})"),
              "accepted")
        << "keys are matched case-sensitively";
}

TEST(ValidateConfig, ReportsTheFirstOffenceInDocumentOrder) {
    // "b" stands first in the text; an alphabetical walk would name a.script instead.
    EXPECT_EQ(refusal(R"({"b":{"mmdb":1},"a":{"script":1}})"), noFiles + "b.mmdb (2)");
    // "tun" as 1 would be code 4 and the absent controller code 3, but code 2 is found first.
    EXPECT_EQ(refusal(R"({"script":1,"tun":1})"), noFiles + "script (2)") << "the walk comes before the rules";
}

// Of repeated members the last value is judged, as it is the one that
// reaches the core, also in objects wide enough to be read through a hash.
TEST(ValidateConfig, RepeatedMembersAreJudgedByTheirLastValue) {
    const std::string controller = R"("external-controller":"127.0.0.1:9090","secret":")" + std::string(secret) + "\"";
    std::string filler;
    // Gives "f0":0 to "f39":39, each with its comma, so the run can stand in front of other
    // members. Two copies in one object repeat those forty names as well.
    for (int i = 0; i < 40; ++i) filler += "\"f" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Replacing a whole object drops what it held: with "dns" given twice and {} last, the first
    // "geoip" is not refused. In the reverse order it is.
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"TUN switch repeated, last not a boolean",
         "{" + controller + R"(,"tun":{"enable":true},"tun":{"enable":"yes"}})", "Missing TUN switch (4)"},
        {"TUN switch repeated inside, last not a boolean", "{" + controller + R"(,"tun":{"enable":true,"enable":1}})",
         "Missing TUN switch (4)"},
        {"TUN switch repeated in a wide root",
         "{" + filler + controller + R"(,"tun":{"enable":true},)" + filler + R"("tun":{"enable":false}})",
         "Service without TUN requires loopback mixed listener (4)"},
        {"controller repeated, last not loopback",
         "{" + controller + R"(,"tun":{"enable":true},"external-controller":"0.0.0.0:9090"})",
         "Controller must use authenticated loopback (3)"},
        {"controller repeated, last loopback",
         R"({"external-controller":"0.0.0.0:9090",)" + controller + R"(,"tun":{"enable":true}})", "accepted"},
        {"a refused member replaced with its parent",
         "{" + controller + R"(,"tun":{"enable":true},"dns":{"geoip":1},"dns":{}})", "accepted"},
        {"a refused member in the last value",
         "{" + filler + controller + R"(,"tun":{"enable":true},"dns":{},)" + filler + R"("dns":{"geoip":1}})",
         noFiles + "dns.geoip (2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal(c.text), c.expected);
    }
}

TEST(ValidateConfig, RuleProvidersOnlyInlineAndOnlyAtTheTop) {
    const std::string onlyInline = "TUN 服务仅允许内联域名和 IP 规则：";
    expectAll(
        minimal(),
        {
            {"empty providers", [](Json& c) { c["rule-providers"] = Json::object(); }, "accepted"},
            {"inline with a path member inside payload text",
             [](Json& c) {
                 // "path" is a payload text here, not a member name, and passes as a one-label
                 // host name; the walk does not enter top-level providers anyway.
                 c["rule-providers"] = {{"p", {{"type", "inline"}, {"behavior", "domain"}, {"payload", {"path"}}}}};
             },
             "accepted"},
            {"remote provider",
             [](Json& c) {
                 // This entry has two members and a type other than "inline"; either is enough to
                 // refuse it. The message names only "rule-providers", not the provider "p".
                 c["rule-providers"] = {{"p", {{"type", "http"}, {"url", "https://x.example/l"}}}};
             },
             onlyInline + "rule-providers (2)"},
            {"providers as an array", [](Json& c) { c["rule-providers"] = Json::array(); },
             onlyInline + "rule-providers (2)"},
            {"nested providers",
             [](Json& c) {
                 // Even an empty object is refused below the top, with the file and script text,
                 // because there the key is an ordinary refused one.
                 c["dns"] = {{"rule-providers", Json::object()}};
             },
             noFiles + "dns.rule-providers (2)"},
        });
}

TEST(ValidateConfig, RuleSetsUnderRouteMustBeInline) {
    // This text carries no key path, unlike the other code 2 refusals.
    const std::string refused = "TUN 服务仅允许内联规则集 (2)";
    expectAll(minimal(), {
                             {"inline rule sets",
                              [](Json& c) {
                                  c["route"] = {{"rule_set", {{{"type", "inline"}, {"rules", Json::array()}}}}};
                              },
                              "accepted"},
                             {"remote rule set",
                              [](Json& c) {
                                  c["route"] = {{"rule_set", {{{"type", "remote"}}}}};
                              },
                              refused},
                             {"rule set without a type",
                              [](Json& c) {
                                  c["route"] = {{"rule_set", {Json::object()}}};
                              },
                              refused},
                             {"one bad among good",
                              [](Json& c) {
                                  // The first set passes, so the refusal shows that the walk goes
                                  // on to later elements.
                                  c["route"] = {{"rule_set", {{{"type", "inline"}}, {{"type", "local"}}}}};
                              },
                              refused},
                             {"rule set as an object",
                              [](Json& c) {
                                  // One pair of braces fewer gives a single object instead of an
                                  // array; its key path is the same, so the same rule applies.
                                  c["route"] = {{"rule_set", {{"type", "local"}}}};
                              },
                              refused},
                             {"rule sets elsewhere are not judged",
                              [](Json& c) {
                                  // The rule looks for "route" as the first of exactly two keys,
                                  // so "dns" with the same member is left alone.
                                  c["dns"] = {{"rule_set", {{{"type", "remote"}}}}};
                              },
                              "accepted"},
                         });
}

TEST(ValidateConfig, WebInterfaceMustBeEmpty) {
    // Only an empty text is let through; null is not read as empty. The spellings with hyphens and
    // with underscores follow the same rule, and the nested case shows that it is not confined to
    // the top level.
    expectAll(minimal(), {
                             {"empty", [](Json& c) { c["external-ui"] = "", c["external_ui"] = ""; }, "accepted"},
                             {"a folder", [](Json& c) { c["external-ui"] = "ui"; }, noFiles + "external-ui (2)"},
                             {"null", [](Json& c) { c["external-ui"] = nullptr; }, noFiles + "external-ui (2)"},
                             {"nested",
                              [](Json& c) {
                                  c["experimental"] = {{"external_ui", "/tmp/ui"}};
                              },
                              noFiles + "experimental.external_ui (2)"},
                         });
}

TEST(ValidateConfig, PathMembersMustBeNetworkRequestPaths) {
    // Makes a change that puts one proxy in a list. The inner lambda copies `member`, so it can
    // still run after `proxy` has returned.
    auto proxy = [](Json member) { return [member](Json& c) { c["proxies"] = Json::array({member}); }; };
    // The slash and 4095 letters make 4096 bytes, the longest path allowed; adding one "a" gives
    // the refused 4097.
    const std::string longPath = "/" + std::string(4095, 'a');
    // For a "path" member the two prefixes mark different decisions: noFiles means its
    // surroundings do not make it a request path at all, badPath that they do and its value fails.
    // In the "http transport" case "type" follows "path", so member order must not matter. The `s`
    // suffix keeps the NUL inside the text.
    const std::vector<Case> cases = {
        {"ws path", proxy({{"ws-opts", {{"path", "/ws"}}}}), "accepted"},
        {"ws path of 4096 bytes", proxy({{"ws-opts", {{"path", longPath}}}}), "accepted"},
        {"ws path with DEL and non-ASCII", proxy({{"ws-opts", {{"path", "/\x7F\xC3\xA9"}}}}), "accepted"},
        {"http paths", proxy({{"http-opts", {{"path", {"/a", "/b"}}}}}), "accepted"},
        {"http path as text", proxy({{"http-opts", {{"path", "/a"}}}}), "accepted"},
        {"16 http paths", proxy({{"http-opts", {{"path", std::vector<std::string>(16, "/")}}}}), "accepted"},
        {"ws transport", proxy({{"transport", {{"type", "ws"}, {"path", "/x"}}}}), "accepted"},
        {"http transport", proxy({{"transport", {{"path", "/x"}, {"type", "http"}}}}), "accepted"},
        {"ws path without slash", proxy({{"ws-opts", {{"path", "ws"}}}}), badPath + "proxies.ws-opts.path (2)"},
        {"empty ws path", proxy({{"ws-opts", {{"path", ""}}}}), badPath + "proxies.ws-opts.path (2)"},
        {"ws path of 4097 bytes", proxy({{"ws-opts", {{"path", longPath + "a"}}}}),
         badPath + "proxies.ws-opts.path (2)"},
        {"ws path with a tab", proxy({{"ws-opts", {{"path", "/a\tb"}}}}), badPath + "proxies.ws-opts.path (2)"},
        {"ws path with NUL", proxy({{"ws-opts", {{"path", "/a\0b"s}}}}), badPath + "proxies.ws-opts.path (2)"},
        {"ws path as a list", proxy({{"ws-opts", {{"path", {"/a"}}}}}), badPath + "proxies.ws-opts.path (2)"},
        {"numeric ws path", proxy({{"ws-opts", {{"path", 1}}}}), badPath + "proxies.ws-opts.path (2)"},
        {"17 http paths", proxy({{"http-opts", {{"path", std::vector<std::string>(17, "/")}}}}),
         badPath + "proxies.http-opts.path (2)"},
        {"no http paths", proxy({{"http-opts", {{"path", Json::array()}}}}), badPath + "proxies.http-opts.path (2)"},
        {"http path of 4097 bytes", proxy({{"http-opts", {{"path", {"/a", longPath + "a"}}}}}),
         badPath + "proxies.http-opts.path (2)"},
        {"http paths with a number", proxy({{"http-opts", {{"path", {"/a", 1}}}}}),
         badPath + "proxies.http-opts.path (2)"},
        {"grpc transport", proxy({{"transport", {{"type", "grpc"}, {"path", "/x"}}}}),
         noFiles + "proxies.transport.path (2)"},
        {"transport without a type", proxy({{"transport", {{"path", "/x"}}}}), noFiles + "proxies.transport.path (2)"},
        {"transport path without slash", proxy({{"transport", {{"type", "ws"}, {"path", "x"}}}}),
         badPath + "proxies.transport.path (2)"},
        {"transport path as a list", proxy({{"transport", {{"type", "http"}, {"path", {"/x"}}}}}),
         badPath + "proxies.transport.path (2)"},
        {"path in a proxy", proxy({{"path", "/etc/passwd"}}), noFiles + "proxies.path (2)"},
        {"top-level path", [](Json& c) { c["path"] = "/"; }, noFiles + "path (2)"},
        {"path under a ws-opts array element",
         [](Json& c) {
             // The array between adds no key, so the parent of "path" is still "ws-opts".
             c["ws-opts"] = Json::array({{{"path", "/a"}}});
         },
         "accepted"},
        {"refused key inside request options", proxy({{"ws-opts", {{"path", "/a"}, {"script", 1}}}}),
         noFiles + "proxies.ws-opts.script (2)"},
    };
    expectAll(minimal(), cases);
}

}  // namespace
}  // namespace velmorandi
