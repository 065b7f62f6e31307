/*
 * Drives request reading and reply writing with literal bytes and compares whole results. Refusals
 * pass through a helper that turns a thrown Error into its text, so accepted and refused requests
 * can be compared as plain strings. A second helper builds requests of a chosen length for the
 * cases at the limit and just past it.
 */
#include "common/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmorandi {
namespace {

// A request object of exactly `size` bytes.
std::string requestOfSize(std::size_t size) {
    // The fixed parts take 24 and 2 bytes, so `size` must be at least 26; below that the unsigned
    // subtraction would wrap. A size of 30 gives a pad of four "x".
    const std::string head = R"({"action":"ping","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string failureText(std::string_view bytes) {
    try {
        readRequest(bytes);
    } catch (const Error& error) {
        return error.text;
    }
    return "accepted";
}

TEST(ReadRequest, ReturnsTheObjectAndItsAction) {
    const Request request = readRequest(R"({"action":"start","engine":"ruvo","extra":[1]})");
    EXPECT_EQ(request.action, "start");
    EXPECT_EQ(request.object["engine"], "ruvo");
    EXPECT_EQ(request.object["extra"], Json::array({1}));
}

TEST(ReadRequest, PassesNamesOnAsTheyAre) {
    EXPECT_EQ(readRequest(R"({"action":"PING"})").action, "PING");
    // Only the object has to be non-empty; an empty action is still text.
    EXPECT_EQ(readRequest(R"({"action":""})").action, "");
}

TEST(ReadRequest, RefusesWhatDoesNotFitTheEnvelope) {
    // The last row would fail as JSON too; expecting "Invalid request" pins that the length is
    // judged before the bytes are parsed.
    const struct {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"empty object", "{}", "Invalid request"},
        {"empty array", "[]", "Invalid request"},
        {"array with an object", R"([{"action":"ping"}])", "Invalid request"},
        {"no action", R"({"engine":"ruvo"})", "Invalid request"},
        {"numeric action", R"({"action":1})", "Invalid request"},
        {"boolean action", R"({"action":true})", "Invalid request"},
        {"null action", R"({"action":null})", "Invalid request"},
        {"not JSON", "action=ping", "NSCocoaErrorDomain"},
        {"bare string", R"("ping")", "NSCocoaErrorDomain"},
        {"no bytes", "", "NSCocoaErrorDomain"},
        {"a request, then a NUL", std::string(R"({"action":"ping"})") + '\0', "NSCocoaErrorDomain"},
        {"one byte too long", requestOfSize(maxRequestBytes + 1), "Invalid request"},
        {"too long and not JSON", std::string(maxRequestBytes + 1, '['), "Invalid request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureText(c.bytes), c.text);
    }
}

TEST(ReadRequest, ReadsARequestOfExactlyTheLimit) {
    const std::string bytes = requestOfSize(maxRequestBytes);
    ASSERT_EQ(bytes.size(), 1'100'000u);
    EXPECT_EQ(readRequest(bytes).action, "ping");
}

TEST(Encode, WritesCompactJSONWithEscapedSlashes) {
    // Alphabetical order would put "configVersion" first, so this also pins that members keep the
    // order they were given in.
    EXPECT_EQ(encode(Json{{"ok", true}, {"logs", "a/b\nc"}, {"configVersion", 8}}),
              R"({"ok":true,"logs":"a\/b\nc","configVersion":8})");
    EXPECT_EQ(encode(Json{{"ok", true}, {"error", "错误"}}), "{\"ok\":true,\"error\":\"错误\"}");
}

TEST(Encode, GivesNoBytesWhenTheWriterRefuses) {
    // 0xC3 opens a two-byte UTF-8 sequence that does not continue, so the text cannot be written
    // as JSON.
    EXPECT_EQ(encode(Json{{"ok", true}, {"logs", "\xC3"}}), "");
}

TEST(FailureReply, CarriesTheDomainOnly) {
    // The codes 1 and 3840 must not show in the reply.
    EXPECT_EQ(failureReply(Error("Invalid request", 1)), R"({"ok":false,"error":"Invalid request"})");
    EXPECT_EQ(failureReply(Error("NSCocoaErrorDomain", 3840)), R"({"ok":false,"error":"NSCocoaErrorDomain"})");
}

}  // namespace
}  // namespace velmorandi
