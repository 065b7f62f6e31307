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
//   instruction, doctype, tag
//              COUNT arrays, opened and never closed, behind what reads as
//              the start of a comment to a check that ends markup at other
//              places than the parser: an instruction whose double-quoted
//              text holds "?>", a document type with a '[' in single quotes,
//              a tag with a double quote in a single-quoted value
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
    if (kind == "instruction") return head + "<?a \"?><!--\"?>" + repeated("<array>", count) + "-->";
    if (kind == "doctype") return head + "<!DOCTYPE x ' [ '><!-- ]>" + repeated("<array>", count) + "-->";
    if (kind == "tag") return head + "<array a='\"'><!-- \">" + repeated("<array>", count) + "-->";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return fail("usage: plant_info_plist IN OUT dicts|arrays|entities|instruction|doctype|tag COUNT");
    const std::string list = hostileList(argv[3], std::strtoull(argv[4], nullptr, 10));
    if (list.empty()) return fail("unknown KIND");
    std::ifstream in(argv[1], std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const char* refusal = elf_bytes::plantInfoPlist(image, list)) return fail(refusal);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << image;
    out.close();
    if (!out || ::chmod(argv[2], 0755) != 0) return fail("cannot write OUT");
    return 0;
}
