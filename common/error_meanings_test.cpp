/*
 * Checks the English meanings of error texts from two sides: the protocol schema lists the fixed
 * texts that must have one, and a table covers texts with a value inside.
 */
#include "common/error_meanings.hpp"

#include <gtest/gtest.h>

#include "platform/formats/json.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi {
namespace {

// Every fixed error text of the protocol is told in English in the record.
TEST(ErrorMeaning, EveryFixedTextOfTheProtocolHasOne) {
    const Json schema = Json::parse(testing::readFile(PROTOCOL_SCHEMA));
    const Json& fixed = schema["$defs"]["errorText"]["anyOf"].at(0)["enum"];
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(fixed.empty());
    for (const auto& text : fixed) EXPECT_TRUE(errorMeaning(text.get<std::string>())) << text;
}

TEST(ErrorMeaning, TextsBuiltAroundAValueCarryItIntoTheMeaning) {
    // "-4099" counts as a number because one leading minus is allowed, "x" does not, and a value
    // may not be empty.
    const struct {
        std::string text;
        std::optional<std::string> meaning;
    } cases[] = {
        {"TUN 网络请求路径无效：proxies.a.path", "invalid network request path for the TUN service: proxies.a.path"},
        {"TUN 服务通信失败（-4099），请重新安装 TUN 服务后重试",
         "communication with the TUN service failed (-4099); reinstall the TUN service and try again"},
        {"TUN 服务通信失败（x），请重新安装 TUN 服务后重试", std::nullopt},
        {"TUN 网络请求路径无效：", std::nullopt},
        {"no such error", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(errorMeaning(c.text), c.meaning) << c.text;
}

}  // namespace
}  // namespace velmorandi
