// The reply to "logs" at its full 65,536 characters, written as the daemon
// writes every reply (compact, every "/" as "\/"), beside its floor: the
// library's own compact dump of the same value.

#include <benchmark/benchmark.h>

#include <string>

#include "common/envelope.hpp"
#include "platform/formats/json.hpp"

namespace velmorandi {
namespace {

Json logsReply() {
    std::string logs;
    while (logs.size() < 65'536) logs += "2026-12-21T04:00:00Z info dial tcp 203.0.113.7:443 via /proxies/tokyo\n";
    logs.resize(65'536);
    return {{"ok", true}, {"logs", logs}};
}

void Encode(benchmark::State& state) {
    const Json reply = logsReply();
    for (auto _ : state) benchmark::DoNotOptimize(encode(reply));
}

void BareDump(benchmark::State& state) {
    const Json reply = logsReply();
    for (auto _ : state) benchmark::DoNotOptimize(reply.dump());
}

BENCHMARK(Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareDump)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmorandi
