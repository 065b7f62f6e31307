/*
 * Tests the section search on small ELF images put together in memory, without needing any real
 * executable. ImageBuilder lays out a valid image in a chosen width and byte order, and then lets
 * a `tamper` callback damage it. sectionOf runs the search and reads the found range back, so a
 * wrong offset or size shows up as wrong text. The last test wraps the reader to record how much
 * is asked for.
 */
#include "platform/security/elf_sections.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/limits.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view wanted = "__info_plist";

// A small ELF image: header, then the section names, the wanted section's
// bytes, and last the section table (null, names, then one entry per name
// in `sections`), in the width and byte order asked for.
struct ImageBuilder {
    bool wide = true;
    bool bigEndian = false;
    std::vector<std::string> sections = {".text", std::string(wanted)};
    std::string payload = "<plist/>";
    std::uint32_t payloadType = 1;  // SHT_PROGBITS
    // Edits of the finished image.
    std::function<void(std::string& image, std::size_t tableOffset)> tamper = {};

    std::size_t headerSize() const { return wide ? 64 : 52; }
    std::size_t entrySize() const { return wide ? 64 : 40; }

    // Writes the lowest byte first or last according to the byte order: 0x1234 in width 2 is
    // stored as 12 34 when big-endian and 34 12 otherwise.
    void put(std::string& image, std::size_t at, std::uint64_t value, std::size_t width) const {
        for (std::size_t i = 0; i < width; ++i)
            image[at + (bigEndian ? width - 1 - i : i)] = static_cast<char>(value >> (8 * i));
    }

    // Fills in name, type, offset and size; the remaining fields stay zero from the table's
    // initial fill.
    void entry(std::string& image, std::size_t at, std::uint64_t name, std::uint64_t type, std::uint64_t offset,
               std::uint64_t size) const {
        const std::size_t word = wide ? 8 : 4;
        put(image, at, name, 4);
        put(image, at + 4, type, 4);
        put(image, at + (wide ? 24 : 16), offset, word);
        put(image, at + (wide ? 32 : 20), size, word);
    }

    std::string build() const {
        std::string names(1, '\0');
        std::vector<std::size_t> nameOffsets;
        for (const auto& section : sections) {
            nameOffsets.push_back(names.size());
            names += section + '\0';
        }
        // Despite its name this is the byte offset of ".shstrtab" within the names, not an index
        // into the section table. The index, 1, goes into the header below.
        const std::size_t namesIndex = names.size();
        names += std::string(".shstrtab") + '\0';

        std::string image(headerSize(), '\0');
        image.replace(0, 4, "\x7f" "ELF");
        image[4] = wide ? 2 : 1;
        image[5] = bigEndian ? 2 : 1;
        image[6] = 1;
        const std::size_t namesOffset = image.size();
        image += names;
        const std::size_t payloadOffset = image.size();
        image += payload;
        const std::size_t tableOffset = image.size();
        // Two entries come on top of the named sections, the null entry and the name table, so the
        // default image has four.
        const std::size_t count = sections.size() + 2;
        image += std::string(count * entrySize(), '\0');

        put(image, wide ? 0x28 : 0x20, tableOffset, wide ? 8 : 4);
        put(image, wide ? 0x3a : 0x2e, entrySize(), 2);
        put(image, wide ? 0x3c : 0x30, count, 2);
        put(image, wide ? 0x3e : 0x32, 1, 2);
        entry(image, tableOffset + entrySize(), namesIndex, 3, namesOffset, names.size());
        for (std::size_t i = 0; i < sections.size(); ++i) {
            // Other sections get size zero, and several sections may carry the wanted name; they
            // then share one payload.
            const bool isWanted = sections[i] == wanted;
            entry(image, tableOffset + (i + 2) * entrySize(), nameOffsets[i], isWanted ? payloadType : 1,
                  isWanted ? payloadOffset : namesOffset, isWanted ? payload.size() : 0);
        }
        // Runs last, so its edits are not overwritten by the regular fields.
        if (tamper) tamper(image, tableOffset);
        return image;
    }
};

// Gives nothing both when the image is refused outright and when the layout comes back without a
// section, so the damage cases below do not tell the two apart.
std::optional<std::string> sectionOf(const std::string& image) {
    const ImageReader read = memoryImageReader(image);
    const auto layout = findSection(read, image.size(), wanted);
    if (!layout || !layout->section) return std::nullopt;
    return read(layout->section->offset, static_cast<std::size_t>(layout->section->size));
}

TEST(ElfSectionsTest, FindsTheSectionInEveryWidthAndByteOrder) {
    for (const bool wide : {true, false})
        for (const bool bigEndian : {true, false}) {
            ImageBuilder builder{.wide = wide, .bigEndian = bigEndian};
            EXPECT_EQ(sectionOf(builder.build()), "<plist/>") << wide << bigEndian;
        }
}

TEST(ElfSectionsTest, DamagedOrHostileImagesHoldNoSection) {
    // Patches the two count bytes of the 64-bit little-endian header; it suits the builder's
    // defaults and no other form.
    const auto setCount = [](std::uint64_t count) {
        return [count](std::string& image, std::size_t) {
            image[0x3c] = static_cast<char>(count);
            image[0x3d] = static_cast<char>(count >> 8);
        };
    };
    // The count in the first section header, as images with many sections
    // carry it.
    const auto extendedCount = [](std::uint64_t count) {
        // A zero count in the header sends the search to the first entry, whose size field lies 32
        // bytes in.
        return [count](std::string& image, std::size_t table) {
            image[0x3c] = image[0x3d] = 0;
            for (std::size_t i = 0; i < 8; ++i) image[table + 32 + i] = static_cast<char>(count >> (8 * i));
        };
    };
    // The count of 6 asks for 6 * 64 = 384 bytes where the table, last in the image, has 256. The
    // byte at 0x2f is the highest of the table offset, so setting it moves the table far past the
    // end.
    const struct {
        const char* name;
        ImageBuilder builder;
    } cases[] = {
        {"no such section", {.sections = {".text", ".data"}}},
        {"two of them", {.sections = {std::string(wanted), std::string(wanted)}}},
        {"a section without bytes in the file", {.payloadType = 8}},
        {"not ELF", {.tamper = [](std::string& image, std::size_t) { image[1] = 'X'; }}},
        {"an unknown width", {.tamper = [](std::string& image, std::size_t) { image[4] = 3; }}},
        {"an unusual entry size", {.tamper = [](std::string& image, std::size_t) { image[0x3a] = 65; }}},
        {"a table beyond the end",
         {.tamper = [](std::string& image, std::size_t) { image[0x2f] = static_cast<char>(0x7f); }}},
        {"more entries than the table holds", {.tamper = setCount(6)}},
        {"more sections than any executable", {.tamper = extendedCount(maxExecutableSections + 1)}},
        {"four million sections", {.tamper = extendedCount(4'000'000)}},
        {"the name table index out of range",
         {.tamper = [](std::string& image, std::size_t) { image[0x3e] = 9; }}},
        {"the section beyond the end",
         {.tamper =
              [](std::string& image, std::size_t table) {
                  // Entry 3 follows the null entry, the names and .text. Byte 6 of its offset
                  // field adds 2^48, far outside the image.
                  image[table + 3 * 64 + 24 + 6] = 1;  // offset of the wanted section's entry
              }}},
        {"the image cut before its table", {.tamper = [](std::string& image, std::size_t table) {
             image.resize(table + 10);
         }}},
    };
    for (const auto& c : cases) EXPECT_FALSE(sectionOf(c.builder.build())) << c.name;
}

TEST(ElfSectionsTest, HonoursTheCountInTheFirstSectionHeader) {
    ImageBuilder builder{.tamper = [](std::string& image, std::size_t table) {
        image[0x3c] = image[0x3d] = 0;
        // One byte is enough, as the rest of the null entry's size is already zero. Four counts
        // the null entry, the names, .text and the wanted section.
        image[table + 32] = 4;  // the first entry's size: the real count
    }};
    EXPECT_EQ(sectionOf(builder.build()), "<plist/>");
}

TEST(ElfSectionsTest, ReadsNothingBeyondTheBoundsItChecks) {
    // Every read stays within the header, the table and the name table, and
    // none of them is larger than the bounds allow, whatever the header says.
    ImageBuilder builder{.tamper = [](std::string& image, std::size_t table) {
        image[0x3c] = image[0x3d] = 0;
        // Makes the count 2^64 - 1, which would wrap if multiplied by the entry size before being
        // bounded.
        for (std::size_t i = 0; i < 8; ++i) image[table + 32 + i] = static_cast<char>(0xff);
    }};
    const std::string image = builder.build();
    std::size_t largest = 0;
    const ImageReader counting = [&](std::uint64_t offset, std::size_t length) {
        largest = std::max(largest, length);
        return memoryImageReader(image)(offset, length);
    };
    // The claimed size of 2^40 bytes is far larger than the real image, so the size check cannot
    // be what stops the search; the limit on the section count has to.
    EXPECT_FALSE(findSection(counting, std::uint64_t{1} << 40, wanted));
    // 64 bytes is the size of the header and also of one table entry, so the whole table was never
    // asked for.
    EXPECT_LE(largest, std::size_t{64});
}

}  // namespace
}  // namespace velmorandi
