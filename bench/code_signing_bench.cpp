// The code-signing judgement of a client's executable, as the daemon makes
// it at every connection (identifier and code-directory hash), for
// executables of 1 MiB and 16 MiB, beside its floors: reading the same bytes
// in the same pieces, and reading and hashing them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/files/file_descriptor.hpp"
#include "platform/security/code_signing.hpp"
#include "platform/security/sha256.hpp"

namespace velmorandi {
namespace {

// This benchmark's own executable, padded with zeros to `size` bytes, as an
// open file.
FileDescriptor executableOfSize(std::size_t size) {
    FileDescriptor file(::memfd_create("executable", MFD_CLOEXEC));
    const FileDescriptor self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    std::string bytes(size, '\0');
    const ssize_t count = ::pread(self.get(), bytes.data(), size, 0);
    if (!file || count <= 0 || ::pwrite(file.get(), bytes.data(), size, 0) != static_cast<ssize_t>(size))
        throw std::runtime_error("cannot make the executable");
    return file;
}

void Judgement(benchmark::State& state) {
    const FileDescriptor file = executableOfSize(static_cast<std::size_t>(state.range(0)));
    const std::string requirement = "identifier \"x\" and cdhash H\"" + std::string(40, '0') + "\"";
    for (auto _ : state) benchmark::DoNotOptimize(satisfiesRequirement(file.get(), requirement));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void ReadingTheSameBytes(benchmark::State& state) {
    const FileDescriptor file = executableOfSize(static_cast<std::size_t>(state.range(0)));
    std::string buffer(64 * 1024, '\0');
    for (auto _ : state) {
        for (off_t offset = 0;;) {
            const ssize_t count = ::pread(file.get(), buffer.data(), buffer.size(), offset);
            if (count <= 0) break;
            offset += count;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void HashingTheSameBytes(benchmark::State& state) {
    const FileDescriptor file = executableOfSize(static_cast<std::size_t>(state.range(0)));
    std::string buffer(64 * 1024, '\0');
    for (auto _ : state) {
        Sha256Stream hash;
        for (off_t offset = 0;;) {
            const ssize_t count = ::pread(file.get(), buffer.data(), buffer.size(), offset);
            if (count <= 0) break;
            hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
            offset += count;
        }
        benchmark::DoNotOptimize(hash.finish());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(Judgement)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadingTheSameBytes)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(HashingTheSameBytes)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmorandi
