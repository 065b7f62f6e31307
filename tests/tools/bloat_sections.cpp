// Makes a hostile twin of a 64-bit little-endian ELF executable, one that
// still runs, for the end-to-end tests of admission:
//
//   bloat_sections IN OUT SECTIONS [GAP]
//
// OUT is IN, then GAP bytes of zeros (default 0), then a section table of
// SECTIONS entries: IN's own entries first, zeros for the rest, its count in
// the first entry when it does not fit the header (as for executables with
// very many sections). The kernel runs OUT as it runs IN; only a reader of
// the section table sees the difference. The zeros are left as holes, so a
// table of millions of entries costs no disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "elf_bytes.hpp"

namespace {

using elf_bytes::entrySize;
using elf_bytes::field;
using elf_bytes::setField;

int fail(const char* what) {
    std::fprintf(stderr, "bloat_sections: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return fail("usage: bloat_sections IN OUT SECTIONS [GAP]");
    std::ifstream in(argv[1], std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint64_t sections = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t gap = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    if (image.size() < 64 || image.compare(0, 4, "\x7f" "ELF") != 0 || image[4] != 2 || image[5] != 1)
        return fail("not a 64-bit little-endian ELF executable");

    const auto oldOffset = field<std::uint64_t>(image, 0x28);
    const auto oldCount = field<std::uint16_t>(image, 0x3c);
    const auto namesIndex = field<std::uint16_t>(image, 0x3e);
    if (oldCount == 0 || sections < oldCount || oldOffset + oldCount * entrySize > image.size())
        return fail("unusual section table");
    std::string table = image.substr(oldOffset, oldCount * entrySize);

    const bool extended = sections >= 0xff00;
    const std::uint64_t tableOffset = (image.size() + gap + 7) / 8 * 8;
    setField<std::uint64_t>(image, 0x28, tableOffset);
    setField<std::uint16_t>(image, 0x3c, extended ? 0 : static_cast<std::uint16_t>(sections));
    setField<std::uint16_t>(image, 0x3e, extended ? 0xffff : namesIndex);
    if (extended) {
        setField<std::uint64_t>(table, 32, sections);  // sh_size of entry 0
        setField<std::uint32_t>(table, 40, namesIndex);  // sh_link of entry 0
    }

    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (out < 0) return fail("cannot create OUT");
    const bool written = ::pwrite(out, image.data(), image.size(), 0) == static_cast<ssize_t>(image.size()) &&
                         ::pwrite(out, table.data(), table.size(), static_cast<off_t>(tableOffset)) ==
                             static_cast<ssize_t>(table.size()) &&
                         ::ftruncate(out, static_cast<off_t>(tableOffset + sections * entrySize)) == 0;
    ::close(out);
    return written ? 0 : fail("cannot write OUT");
}
