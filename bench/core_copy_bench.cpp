// What "start" does with a 64 MiB core before it runs it: read the core
// once, check its digest against the pin, and make the daemon's copy hold
// exactly those bytes, once writing the copy anew and once finding it
// already there. The floor is what `openssl dgst -sha256` does with the
// same file: read it in pieces and hash them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "platform/files/files.hpp"
#include "platform/process/allocator.hpp"
#include "platform/security/sha256.hpp"
#include "service/runtime.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t coreSize = std::size_t{64} << 20;

// A core of random bytes in a directory of this run, with its pin.
struct Core {
    Core() : directory(fs::temp_directory_path() / ("core_copy_bench." + std::to_string(::getpid()))) {
        returnLargeBlocksOnFree();  // as the daemon does: each start maps its buffer afresh
        fs::create_directories(directory);
        std::string bytes(coreSize, '\0');
        std::mt19937_64 random(20261221);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const std::uint64_t word = random();
            for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(word >> (8 * b));
        }
        source = directory / "ruvo";
        replaceFileAtomically(source, bytes);
        pin = sha256Hex(bytes);
    }
    ~Core() { fs::remove_all(directory); }

    fs::path directory, source;
    fs::path copy = directory / "copy";
    std::string pin;
};

Core& core() {
    static Core core;
    return core;
}

void start(benchmark::State& state, bool copyKept) {
    if (copyKept && ::geteuid() != 0) {
        state.SkipWithError("a copy is reused only when it belongs to root");
        return;
    }
    Core& c = core();
    placeCoreCopy(c.copy, verifiedCore(c.source, c.pin));
    for (auto _ : state) {
        if (!copyKept) {
            state.PauseTiming();
            fs::remove(c.copy);
            state.ResumeTiming();
        }
        placeCoreCopy(c.copy, verifiedCore(c.source, c.pin));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * coreSize));
}

void floor(benchmark::State& state) {
    Core& c = core();
    std::vector<char> piece(std::size_t{1} << 20);
    for (auto _ : state) {
        const FileDescriptor file(::open(c.source.c_str(), O_RDONLY | O_CLOEXEC));
        Sha256Stream hash;
        for (ssize_t count; (count = ::read(file.get(), piece.data(), piece.size())) > 0;)
            hash.update({piece.data(), static_cast<std::size_t>(count)});
        benchmark::DoNotOptimize(hash.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * coreSize));
}

BENCHMARK_CAPTURE(start, copied, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(start, reused, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmorandi
