#pragma once

// Reading and writing the fields of a 64-bit little-endian ELF file held in
// memory, for the tools that make hostile twins of executables.

#include <cstddef>
#include <cstring>
#include <string>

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

}  // namespace elf_bytes
