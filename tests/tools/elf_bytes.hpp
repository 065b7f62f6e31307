#pragma once

// Reading and writing the fields of a 64-bit little-endian ELF file held in
// memory, for the tools that make hostile twins of executables.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace elf_bytes {

// The size of one section header.
constexpr std::size_t entrySize = 64;

template <typename T>
T field(const std::string& bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

template <typename T>
void setField(std::string& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Points the section "__info_plist" of a 64-bit little-endian ELF image at
// `list`, appended to the image. The section is not loaded, so the image
// runs as before; only a reader of sections sees the new list. Gives why it
// cannot, or nothing once it has.
inline const char* plantInfoPlist(std::string& image, std::string_view list) {
    if (image.size() < 64 ||
        image.compare(0, 4,
                      "\x7f"
                      "ELF") != 0 ||
        image[4] != 2 || image[5] != 1)
        return "not a 64-bit little-endian ELF executable";

    const auto tableOffset = field<std::uint64_t>(image, 0x28);
    const auto count = field<std::uint16_t>(image, 0x3c);
    const auto namesIndex = field<std::uint16_t>(image, 0x3e);
    if (count == 0 || namesIndex >= count || tableOffset + count * entrySize > image.size())
        return "unusual section table";
    const auto namesOffset = field<std::uint64_t>(image, tableOffset + namesIndex * entrySize + 24);
    const auto namesSize = field<std::uint64_t>(image, tableOffset + namesIndex * entrySize + 32);
    if (namesOffset + namesSize > image.size()) return "unusual section names";

    const std::uint64_t listOffset = image.size();
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t entry = tableOffset + i * entrySize;
        const auto name = field<std::uint32_t>(image, entry);
        if (name >= namesSize) continue;
        if (std::strncmp(image.data() + namesOffset + name, "__info_plist", namesSize - name) != 0) continue;
        setField<std::uint64_t>(image, entry + 24, listOffset);   // sh_offset
        setField<std::uint64_t>(image, entry + 32, list.size());  // sh_size
        image += list;
        return nullptr;
    }
    return "no section __info_plist";
}

}  // namespace elf_bytes
