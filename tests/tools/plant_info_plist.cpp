// Makes a twin of a 64-bit little-endian ELF executable whose embedded
// information property list is a hostile one, for the end-to-end tests of
// admission:
//
//   plant_info_plist IN OUT KIND COUNT
//
// KIND is one of
//   dicts      COUNT dictionaries, each opened with a key and never closed
//   arrays     COUNT arrays, opened and never closed
//   entities   a dictionary whose CFBundleIdentifier is COUNT "&amp;"
// OUT is IN with the list appended and IN's section "__info_plist" pointed
// at it. The section is not loaded, so OUT runs as IN does; only a reader of
// sections sees the new list.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "elf_bytes.hpp"

namespace {

using elf_bytes::entrySize;
using elf_bytes::field;
using elf_bytes::setField;

int fail(const char* what) {
    std::fprintf(stderr, "plant_info_plist: %s\n", what);
    return 1;
}

std::string repeated(std::string_view unit, std::uint64_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::uint64_t i = 0; i < count; ++i) text += unit;
    return text;
}

// Nothing for an unknown kind.
std::string hostileList(std::string_view kind, std::uint64_t count) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    if (kind == "dicts") return head + repeated("<dict><key>k</key>", count);
    if (kind == "arrays") return head + repeated("<array>", count);
    if (kind == "entities")
        return head + "<dict><key>CFBundleIdentifier</key><string>" + repeated("&amp;", count) +
               "</string></dict></plist>\n";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: plant_info_plist IN OUT dicts|arrays|entities COUNT");
    const std::string list = hostileList(argv[3], std::strtoull(argv[4], nullptr, 10));
    if (list.empty()) return fail("unknown KIND");
    std::ifstream in(argv[1], std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < 64 ||
        image.compare(0, 4,
                      "\x7f"
                      "ELF") != 0 ||
        image[4] != 2 || image[5] != 1)
        return fail("not a 64-bit little-endian ELF executable");

    const auto tableOffset = field<std::uint64_t>(image, 0x28);
    const auto count = field<std::uint16_t>(image, 0x3c);
    const auto namesIndex = field<std::uint16_t>(image, 0x3e);
    if (count == 0 || namesIndex >= count || tableOffset + count * entrySize > image.size())
        return fail("unusual section table");
    const auto namesOffset = field<std::uint64_t>(image, tableOffset + namesIndex * entrySize + 24);
    const auto namesSize = field<std::uint64_t>(image, tableOffset + namesIndex * entrySize + 32);
    if (namesOffset + namesSize > image.size()) return fail("unusual section names");

    const std::uint64_t listOffset = image.size();
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = tableOffset + i * entrySize;
        const auto name = field<std::uint32_t>(image, entry);
        if (name >= namesSize) continue;
        if (std::strncmp(image.data() + namesOffset + name, "__info_plist", namesSize - name) != 0) continue;
        setField<std::uint64_t>(image, entry + 24, listOffset);   // sh_offset
        setField<std::uint64_t>(image, entry + 32, list.size());  // sh_size
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << image << list;
        out.close();
        if (!out || ::chmod(argv[2], 0755) != 0) return fail("cannot write OUT");
        return 0;
    }
    return fail("IN has no section __info_plist");
}
