// TUN device discovery on netstat reports of 20 KiB up to the largest one
// the daemon accepts, beside two floors: a memchr pass that finds every line
// of the same bytes, and reading the same bytes through a pipe, which is how
// they reach the daemon. Discovery is what the daemon does with netstat's bytes
// once it has them: judge the takeover. Two shapes: a host with many routes
// of its own beside the takeover, and a report whose every row is a
// takeover route, so every row is judged to its end.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "common/routes/transition_routes.hpp"
#include "platform/limits.hpp"

namespace velmorandi {
namespace {

enum class Shape { manyRoutes, allTakeover };

constexpr const char* takeover[] = {"1/9",  "1.128/9", "2",    "3",    "4/7",  "6/7",  "8/6",     "12/6",
                                    "16/5", "24/5",    "32/4", "48/4", "64/3", "96/3", "128.0/2", "192.0.0/2"};

std::string row(std::string destination, const std::string& gateway, const std::string& flags, const std::string& netif,
                const std::string& expire = "") {
    destination.resize(std::max<std::size_t>(19, destination.size() + 1), ' ');
    std::string line = destination + gateway;
    line.resize(std::max<std::size_t>(38, line.size() + 1), ' ');
    line += flags;
    line.resize(std::max<std::size_t>(58, line.size() + 1), ' ');
    line += netif;
    line.resize(std::max<std::size_t>(64, line.size() + 1), ' ');
    return line + expire + "\n";
}

std::string filler(Shape shape, std::size_t i) {
    if (shape == Shape::allTakeover) return row(takeover[i % 16], "utun3", "UScg", "utun3");
    const std::string host =
        "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    switch (i % 4) {
        case 0:
            return row(host, "link#6", "UHLWIi", "en0", "1180");
        case 1:
            return row("192.168." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                       "0:1b:63:84:45:" + std::to_string(10 + i % 90), "UHLWIi", "en0", "1180");
        case 2:
            return row("172.16." + std::to_string(i % 256), "192.168.1.1", "UGSc", "en0");
        default:
            return row("224.0.0." + std::to_string(i % 256) + "/32", "link#6", "UmCSI", "en0");
    }
}

std::string report(Shape shape, std::size_t size) {
    std::string text =
        "Routing tables\n\nInternet:\n"
        "Destination        Gateway            Flags               Netif Expire\n";
    text += row("default", "192.168.1.1", "UGScg", "en0");
    text += row("0/1", "127.0.0.1", "UGScB", "lo0");
    text += row("128.0/1", "127.0.0.1", "UGScB", "lo0");
    for (const char* destination : takeover) text += row(destination, "utun3", "UScg", "utun3");
    for (std::size_t i = 0;; ++i) {
        const std::string line = filler(shape, i);
        if (text.size() + line.size() > size) break;
        text += line;
    }
    return text;
}

void discovery(benchmark::State& state, Shape shape) {
    const std::string bytes = report(shape, static_cast<std::size_t>(state.range(0)));
    if (TransitionRoutes::tunDevice(bytes, std::nullopt) != "utun3") {
        state.SkipWithError("the report does not show the takeover");
        return;
    }
    for (auto _ : state) {
        std::string device = TransitionRoutes::tunDevice(bytes, std::nullopt);
        benchmark::DoNotOptimize(device);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void floor(benchmark::State& state, Shape shape) {
    const std::string bytes = report(shape, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t lines = 0;
        const char* at = bytes.data();
        const char* const end = at + bytes.size();
        while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            at = static_cast<const char*>(found) + 1;
            ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Another thread writes the bytes into a pipe, as netstat does, and they are
// read out of it in 64 KiB pieces into one string.
void throughPipe(benchmark::State& state, Shape shape) {
    const std::string bytes = report(shape, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        std::thread writer([&bytes, end = ends[1]] {
            for (std::size_t at = 0; at < bytes.size();) {
                const ssize_t written = ::write(end, bytes.data() + at, bytes.size() - at);
                if (written <= 0) break;
                at += static_cast<std::size_t>(written);
            }
            ::close(end);
        });
        std::string received;
        char buffer[65536];
        for (ssize_t count; (count = ::read(ends[0], buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(count));
        writer.join();
        ::close(ends[0]);
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(20 << 10)->Arg(200 << 10)->Arg(maxNetstatOutput)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(discovery, manyRoutes, Shape::manyRoutes)->Apply(sizes);
BENCHMARK_CAPTURE(floor, manyRoutes, Shape::manyRoutes)->Apply(sizes);
BENCHMARK_CAPTURE(discovery, allTakeover, Shape::allTakeover)->Apply(sizes);
BENCHMARK_CAPTURE(floor, allTakeover, Shape::allTakeover)->Apply(sizes);
BENCHMARK_CAPTURE(throughPipe, allTakeover, Shape::allTakeover)->Apply(sizes)->UseRealTime();

}  // namespace
}  // namespace velmorandi
