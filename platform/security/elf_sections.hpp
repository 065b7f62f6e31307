#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmorandi {

// Where a section's bytes lie in an ELF image.
struct SectionRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool operator==(const SectionRange&) const = default;
};

// Reads exactly `length` bytes of the image at `offset`; nothing on a short
// read or any failure.
using ImageReader = std::function<std::optional<std::string>(std::uint64_t offset, std::size_t length)>;

// What of an image's bytes decide where a section lies: the ELF header, the
// section table and the section-name table. A caller that reads the image
// again keeps these ranges to check that the layout it found still holds.
struct SectionLayout {
    SectionRange header;
    SectionRange table;
    SectionRange names;
    std::optional<SectionRange> section;  // the one section that was looked for
};

// Finds the one section called `name` in an ELF image of `imageSize` bytes,
// either byte order, 32 or 64 bits, reading only the header, the section
// table and the name table, each checked to lie inside the image and within
// the bounds of platform/limits.hpp before it is read. Nothing when the image
// is not ELF, a table does not fit, there are more than
// maxExecutableSections sections, or a read comes up short. `section` is
// empty when there is no such section, more than one, or it holds no bytes
// in the file or lies outside it.
std::optional<SectionLayout> findSection(const ImageReader& read, std::uint64_t imageSize, std::string_view name);

// A reader over bytes in memory.
ImageReader memoryImageReader(std::string_view image);

}  // namespace velmorandi
