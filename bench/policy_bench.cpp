// The configuration policy on the largest configurations it reads, each
// beside a bare parse of the same bytes: the floor that the policy's cost is
// read against. Every configuration passes every check but the last, so the
// whole document is read and walked.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "common/policy/validate_config.hpp"
#include "platform/error.hpp"

namespace velmorandi {
namespace {

enum class Shape { arrays, keys10000, keys16000, deep };

// Refused only by the TUN check, which comes last.
constexpr std::string_view head = R"({"external-controller":"127.0.0.1:9090",)"
                                  R"("secret":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
                                  R"("tun":{"enable":false},)";

std::string numbered(std::size_t n) {
    std::string digits = std::to_string(n);
    return std::string(6 - digits.size(), '0') + digits;
}

// Rules as one long array of strings.
std::string arrays() {
    std::string text(head);
    text += R"("rules":[)";
    for (std::size_t i = 0;; ++i) {
        const std::string rule = "\"DOMAIN-SUFFIX,host" + numbered(i) + ".example.com,DIRECT\"";
        if (text.size() + rule.size() + 3 > maxConfigBytes) break;
        if (i > 0) text += ',';
        text += rule;
    }
    return text + "]}";
}

// One object of `count` members whose keys are as long as fills the limit.
std::string keys(std::size_t count) {
    constexpr std::string_view value = R"(":"10.0.0.1")";
    std::string text(head);
    text += R"("hosts":{)";
    const std::size_t perMember = (maxConfigBytes - text.size() - 2) / count;
    const std::size_t padding = perMember - value.size() - 2 - 6 - 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += "\"" + numbered(i) + std::string(padding, 'k') + std::string(value);
    }
    return text + "}}";
}

// Chains of objects as deep as the reader allows, one after another.
std::string deep() {
    constexpr int depth = 500;
    std::string chain;
    for (int i = 0; i < depth; ++i) chain += R"({"a":)";
    chain += '0' + std::string(depth, '}');
    std::string text(head);
    text += R"("proxy-groups":[)";
    for (std::size_t i = 0; text.size() + chain.size() + 3 <= maxConfigBytes; ++i) {
        if (i > 0) text += ',';
        text += chain;
    }
    return text + "]}";
}

const std::string& configuration(Shape shape) {
    static const std::array<std::string, 4> texts{arrays(), keys(10'000), keys(16'000), deep()};
    return texts[static_cast<std::size_t>(shape)];
}

int refusalCode(const std::string& data) {
    try {
        validateConfig(data, "ruvo");
    } catch (const Error& error) {
        return error.code;
    }
    return 0;
}

void policy(benchmark::State& state, Shape shape) {
    const std::string& data = configuration(shape);
    if (refusalCode(data) != 4) {
        state.SkipWithError("the configuration is not refused by the last check only");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(refusalCode(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void floor(benchmark::State& state, Shape shape) {
    const std::string& data = configuration(shape);
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(data);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK_CAPTURE(policy, arrays, Shape::arrays)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor, arrays, Shape::arrays)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(policy, keys10000, Shape::keys10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor, keys10000, Shape::keys10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(policy, keys16000, Shape::keys16000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor, keys16000, Shape::keys16000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(policy, deep, Shape::deep)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(floor, deep, Shape::deep)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmorandi
