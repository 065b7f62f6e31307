/*
 * Finds a named section in an ELF image through a reader supplied by the caller, taking no number
 * in the image on trust. findSection reads the identification bytes, the header, the section table
 * and the name table in that order, because each step needs values from the one before. The Format
 * constants hold the field offsets for the two widths, Fields decodes integers in either byte
 * order, and `fits` checks a range taken from the image before it is read.
 */
#include "platform/security/elf_sections.hpp"

#include "platform/limits.hpp"

namespace velmorandi {
namespace {

constexpr std::uint16_t extendedSectionIndex = 0xffff;  // SHN_XINDEX
constexpr std::uint32_t sectionWithoutBytes = 8;        // SHT_NOBITS

// The fields of the ELF header and of section headers that locating a
// section needs, at their offsets in the 32- and 64-bit forms.
struct Format {
    std::size_t headerSize;
    std::size_t tableOffsetAt, tableOffsetWidth;
    std::size_t entrySizeAt, countAt, namesIndexAt;
    std::size_t entrySize;
    std::size_t nameAt, typeAt, offsetAt, sizeAt, linkAt, wordWidth;
};
// Both constants are filled by position, so a field added to or moved within Format has to change
// in both.
constexpr Format elf32{52, 0x20, 4, 0x2e, 0x30, 0x32, 40, 0, 4, 16, 20, 24, 4};
constexpr Format elf64{64, 0x28, 8, 0x3a, 0x3c, 0x3e, 64, 0, 4, 24, 32, 40, 8};

// Keeps a view and not a copy; the bytes must outlive the object.
class Fields {
public:
    Fields(std::string_view bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}

    // Builds the value from its most significant byte down. For little-endian bytes 34 12 and
    // width 2 it takes 12 first, then 34, giving 0x1234. Offsets are not checked here, so callers
    // must pass a block that holds the whole field.
    std::uint64_t at(std::size_t offset, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const auto byte = static_cast<unsigned char>(bytes_[offset + (bigEndian_ ? i : width - 1 - i)]);
            value = (value << 8) | byte;
        }
        return value;
    }

private:
    std::string_view bytes_;
    bool bigEndian_;
};

// Subtracts instead of adding, since offset + size can wrap: offset 2^64 - 1 with size 2 would sum
// to 1. The first comparison keeps the subtraction from going below zero.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t imageSize) {
    return offset <= imageSize && size <= imageSize - offset;
}

struct Entry {
    std::uint64_t name, type, offset, size, link;
};

// The table must hold more than `index` entries. Name, type and link are four bytes in both forms;
// offset and size follow the word width.
Entry entryAt(std::string_view table, std::size_t index, const Format& format, bool bigEndian) {
    const Fields fields(table.substr(index * format.entrySize, format.entrySize), bigEndian);
    return {fields.at(format.nameAt, 4), fields.at(format.typeAt, 4), fields.at(format.offsetAt, format.wordWidth),
            fields.at(format.sizeAt, format.wordWidth), fields.at(format.linkAt, 4)};
}

}  // namespace

std::optional<SectionLayout> findSection(const ImageReader& read, std::uint64_t imageSize, std::string_view name) {
    const auto ident = imageSize >= 16 ? read(0, 16) : std::nullopt;
    if (!ident || !ident->starts_with("\x7f" "ELF")) return std::nullopt;
    const char width = (*ident)[4], order = (*ident)[5];
    if ((width != 1 && width != 2) || (order != 1 && order != 2)) return std::nullopt;
    const Format& format = width == 1 ? elf32 : elf64;
    const bool bigEndian = order == 2;

    SectionLayout layout;
    layout.header = {0, format.headerSize};
    const auto headerBytes = fits(0, format.headerSize, imageSize) ? read(0, format.headerSize) : std::nullopt;
    if (!headerBytes) return std::nullopt;
    const Fields header(*headerBytes, bigEndian);
    const std::uint64_t tableOffset = header.at(format.tableOffsetAt, format.tableOffsetWidth);
    // Entries are later addressed as index * entrySize, so any other stride is refused. A table
    // offset of zero means that the image has no section table.
    if (header.at(format.entrySizeAt, 2) != format.entrySize || tableOffset == 0) return std::nullopt;
    std::uint64_t count = header.at(format.countAt, 2);
    std::uint64_t namesIndex = header.at(format.namesIndexAt, 2);

    // With many sections the real count and name-table index move into the
    // first section header.
    if (count == 0 || namesIndex == extendedSectionIndex) {
        // The count is still unknown here, so just the one entry is checked and read.
        if (!fits(tableOffset, format.entrySize, imageSize)) return std::nullopt;
        const auto first = read(tableOffset, format.entrySize);
        if (!first) return std::nullopt;
        const Entry entry = entryAt(*first, 0, format, bigEndian);
        if (count == 0) count = entry.size;
        if (namesIndex == extendedSectionIndex) namesIndex = entry.link;
    }
    // Bounding the count first keeps the multiplication below from overflowing and limits how much
    // is read; checking the index keeps the name table's entry inside the table.
    if (count == 0 || count > maxExecutableSections || namesIndex >= count) return std::nullopt;
    layout.table = {tableOffset, count * format.entrySize};
    if (!fits(layout.table.offset, layout.table.size, imageSize)) return std::nullopt;
    const auto table = read(layout.table.offset, static_cast<std::size_t>(layout.table.size));
    if (!table) return std::nullopt;

    const Entry namesEntry = entryAt(*table, static_cast<std::size_t>(namesIndex), format, bigEndian);
    layout.names = {namesEntry.offset, namesEntry.size};
    if (namesEntry.type == sectionWithoutBytes || layout.names.size > maxSectionNamesSize ||
        !fits(layout.names.offset, layout.names.size, imageSize))
        return std::nullopt;
    const auto names = read(layout.names.offset, static_cast<std::size_t>(layout.names.size));
    if (!names) return std::nullopt;

    std::size_t matches = 0;
    for (std::size_t index = 0; index < count; ++index) {
        const Entry entry = entryAt(*table, index, format, bigEndian);
        // An entry with a name outside the table, or without a terminating NUL, is passed over and
        // does not spoil the search.
        if (entry.name >= names->size()) continue;
        const std::string_view rest = std::string_view(*names).substr(static_cast<std::size_t>(entry.name));
        const auto end = rest.find('\0');
        if (end == std::string_view::npos || rest.substr(0, end) != name) continue;
        // The match is counted before the other conditions are tried. A second match clears the
        // first, as nothing tells which one is meant; the layout is still returned, with `section`
        // empty.
        if (++matches > 1 || entry.type == sectionWithoutBytes || !fits(entry.offset, entry.size, imageSize)) {
            layout.section.reset();
            break;
        }
        layout.section = SectionRange{entry.offset, entry.size};
    }
    return layout;
}

ImageReader memoryImageReader(std::string_view image) {
    // The lambda holds the view, so the reader must not outlive the image's bytes. What it returns
    // are copies.
    return [image](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
        if (!fits(offset, length, image.size())) return std::nullopt;
        return std::string(image.substr(static_cast<std::size_t>(offset), length));
    };
}

}  // namespace velmorandi
