/*
 * Tries the three validators with accepted and refused input: addresses with a length, host names,
 * then whole provider objects. The lists for the two text forms sit close to the limits, so that a
 * rule loosened or tightened by one step shows up. The provider cases then cover the shape of an
 * entry and the match between behaviour and payload.
 */
#include "common/policy/inline_rule_providers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorandi {
namespace {

using namespace std::string_literals;

TEST(CIDR, AcceptsAddressesWithLengthsOfTheirFamily) {
    for (const char* text : {"10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0", "10.0.0.0/+8", "10.0.0.0/-0", "10.0.0.0/008",
                             "2001:db8::/32", "::/0", "::1/128", "::ffff:1.2.3.4/96", "2001:db8::/33"}) {
        EXPECT_TRUE(cidr(text)) << text;
    }
}

TEST(CIDR, RefusesEverythingElse) {
    // The strings carry the s suffix so that the entry with a NUL keeps its tail. As a C string it
    // would end before the slash and be refused for the wrong reason.
    for (const std::string& text : {"10.0.0.0/33"s,
                                    "10.0.0.0/-1"s,
                                    "10.0.0.0/"s,
                                    "10.0.0.0"s,
                                    "10.0.0.0/8/1"s,
                                    "2001:db8::/129"s,
                                    "10.0.0.0/ 8"s,
                                    " 10.0.0.0/8"s,
                                    "10.0.0.0/8 "s,
                                    "10.0.0.0/+"s,
                                    "10.0.0.0/0x8"s,
                                    "/8"s,
                                    "10.0.0/8"s,
                                    "010.0.0.0/8"s,
                                    "256.0.0.0/8"s,
                                    "example.com/8"s,
                                    "10.0.0.0/99999999999999999999"s,
                                    "10.0.0.0\0junk/8"s,
                                    "fe80::1%en0/64"s,
                                    ""s}) {
        EXPECT_FALSE(cidr(text)) << text;
    }
}

TEST(Domain, AcceptsHostNames) {
    // The last name has a label of 63 bytes, the longest allowed; the refused list below has the
    // same name with 64.
    for (const std::string& text : {"example.com"s, "+.example.com"s, "localhost"s, "a-b.c"s, "123.example"s,
                                    "EXAMPLE.Com"s, std::string(63, 'a') + ".com"s}) {
        EXPECT_TRUE(domain(text)) << text;
    }
}

TEST(Domain, RefusesEverythingElse) {
    // The s suffix matters for the last entry: cut at the NUL it would be "a", a valid name. In
    // "+.+.example.com" one prefix is taken off and the second plus fails as part of a label.
    for (const std::string& text :
         {".example.com"s, "example.com."s, "-a.com"s, "a-.com"s, "a_b.com"s, "*.example.com"s, "+.+.example.com"s,
          "+."s, ""s, "a..b"s, std::string(64, 'a') + ".com"s, "exa mple.com"s, "bücher.de"s, "a\0b"s}) {
        EXPECT_FALSE(domain(text)) << text;
    }
}

TEST(Domain, LimitsTheWholeNameTo253Bytes) {
    const std::string label(63, 'a');
    // Three labels of 63, three dots and a label of 61 make 189 + 3 + 61 = 253 bytes.
    const std::string name = label + "." + label + "." + label + "." + std::string(61, 'a');
    ASSERT_EQ(name.size(), 253u);
    EXPECT_TRUE(domain(name));
    // The prefix is taken off before the length is measured, so these 255 bytes still pass.
    EXPECT_TRUE(domain("+." + name));
    // The last label grows to 62 bytes, still a valid label, so the refusal comes from the total
    // of 254.
    EXPECT_FALSE(domain(name + "a"));
}

TEST(InlineRuleProviders, AcceptsInlineDomainAndAddressLists) {
    // No providers at all is valid.
    EXPECT_TRUE(inlineRuleProviders(Json::object()));
    // The second entry lists its members in another order, and the third has nothing in its
    // payload; neither matters.
    EXPECT_TRUE(inlineRuleProviders(Json::parse(R"({
        "ads": {"type": "inline", "behavior": "domain", "payload": ["ads.example", "+.tracker.example"]},
        "lan": {"behavior": "ipcidr", "payload": ["192.168.0.0/16", "fd00::/8"], "type": "inline"},
        "none": {"type": "inline", "behavior": "domain", "payload": []}
    })")));
}

TEST(InlineRuleProviders, RefusesAnythingButInlineEntries) {
    // The rows with "interval" and "path" fail on the number of members. The row with "url" has
    // three members as required, but none of them is the payload. The last row shows that a good
    // entry does not make up for a bad one beside it.
    const char* cases[] = {
        R"([])",
        R"("inline")",
        R"({"p": []})",
        R"({"p": {"type": "inline", "behavior": "domain", "payload": [], "interval": 3600}})",
        R"({"p": {"type": "inline", "behavior": "domain", "payload": [], "path": "./rules.yaml"}})",
        R"({"p": {"type": "inline", "behavior": "domain", "url": "https://example.com/list"}})",
        R"({"p": {"type": "inline", "behavior": "domain"}})",
        R"({"p": {"type": "http", "behavior": "domain", "payload": []}})",
        R"({"p": {"type": "Inline", "behavior": "domain", "payload": []}})",
        R"({"p": {"type": "inline", "behavior": "classical", "payload": []}})",
        R"({"p": {"type": "inline", "behavior": ["domain"], "payload": []}})",
        R"({"p": {"type": "inline", "behavior": "domain", "payload": "example.com"}})",
        R"({"p": {"type": "inline", "behavior": "domain", "payload": ["example.com", 1]}})",
        R"({"p": {"type": "inline", "behavior": "domain", "payload": ["10.0.0.0/8"]}})",
        R"({"p": {"type": "inline", "behavior": "ipcidr", "payload": ["example.com"]}})",
        R"({"good": {"type": "inline", "behavior": "domain", "payload": []}, "bad": {"type": "file"}})",
    };
    for (const char* text : cases) EXPECT_FALSE(inlineRuleProviders(Json::parse(text))) << text;
}

}  // namespace
}  // namespace velmorandi
