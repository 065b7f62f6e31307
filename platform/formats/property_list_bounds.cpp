#include "platform/formats/property_list_bounds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velmorandi {
namespace {

constexpr std::string_view binaryMagic = "bplist00";

// Elements open at once, outermost first: their names, so that a closing
// tag is matched against the element it closes. Nesting beyond the bound is
// refused before it is stored.
class OpenElements {
public:
    explicit OpenElements(std::size_t bound) : bound_(std::min(bound, names_.size())) {}

    bool open(std::string_view name) {
        if (count_ >= bound_) return false;
        names_[count_++] = name;
        return true;
    }
    bool close(std::string_view name) {
        if (count_ == 0 || names_[count_ - 1] != name) return false;
        --count_;
        return true;
    }

private:
    std::array<std::string_view, maxPropertyListNesting> names_{};
    std::size_t bound_;
    std::size_t count_ = 0;
};

enum class Markup { tag, instruction, declaration };

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The position just past the end of the tag, instruction or declaration
// that starts at `at` ('<'), or npos when it is refused.
//
// The parser takes only double quotes for quotes, in all three, and skips
// them when it looks for the end; it takes a tag's name to the first space,
// '<' or '>', quotes and all; it takes a '[' anywhere in a document type but
// inside double quotes for the start of declarations of its own. Another
// XML reader ends an instruction at its first "?>" whatever the quotes and
// takes single quotes for quotes too. Rather than follow one reader, the
// check refuses what two of them could end at different places: a single
// quote, a double quote in a tag's name, a '<' or '>' inside double quotes,
// a '[' anywhere in a declaration. No real list writes any of these in its
// markup, and what is left ends at the same place for every reader.
std::size_t endOfMarkup(std::string_view xml, std::size_t at, Markup markup) {
    bool quoted = false;
    bool inName = markup == Markup::tag;
    for (std::size_t i = at + (markup == Markup::instruction ? 2 : 1); i < xml.size(); ++i) {
        const char c = xml[i];
        if (c == '\'' || (c == '[' && markup == Markup::declaration)) return std::string_view::npos;
        if (inName && space(c)) inName = false;
        if (c == '"') {
            if (inName) return std::string_view::npos;
            quoted = !quoted;
        } else if (quoted) {
            if (c == '<' || c == '>') return std::string_view::npos;
        } else if (markup == Markup::instruction) {
            if (c == '?' && i + 1 < xml.size() && xml[i + 1] == '>') return i + 2;
        } else if (c == '<') {
            return std::string_view::npos;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The position just past `terminator`, searched from `from`, or npos.
std::size_t pastTerminator(std::string_view xml, std::size_t from, std::string_view terminator) {
    const std::size_t found = xml.find(terminator, from);
    return found == std::string_view::npos ? found : found + terminator.size();
}

bool withinXMLBounds(std::string_view xml, const PropertyListBounds& bounds) {
    if (xml.size() > bounds.size) return false;
    // Every '&' counts, also where nothing is decoded (comments, character
    // data): a real list holds few anywhere.
    if (static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '&')) > bounds.references) return false;
    OpenElements open(bounds.nesting);
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = xml.substr(at);
        std::size_t next = std::string_view::npos;
        // A comment or instruction whose end could be read inside its own
        // start, as some parsers read it, is refused.
        if (rest.starts_with("<!-->") || rest.starts_with("<!--->") || rest.starts_with("<?>")) return false;
        if (rest.starts_with("<!--")) {
            next = pastTerminator(xml, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            next = pastTerminator(xml, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            next = endOfMarkup(xml, at, Markup::instruction);
        } else if (rest.starts_with("<!")) {
            next = endOfMarkup(xml, at, Markup::declaration);
        } else {
            next = endOfMarkup(xml, at, Markup::tag);
            if (next == std::string_view::npos) return false;
            const bool closing = rest.starts_with("</");
            const std::size_t nameStart = at + (closing ? 2 : 1);
            std::size_t nameEnd = nameStart;
            while (!space(xml[nameEnd]) && xml[nameEnd] != '/' && xml[nameEnd] != '>') ++nameEnd;
            const std::string_view name = xml.substr(nameStart, nameEnd - nameStart);
            if (name.empty()) return false;
            const bool empty = !closing && xml[next - 2] == '/';
            if (closing ? !open.close(name) : !empty && !open.open(name)) return false;
        }
        if (next == std::string_view::npos) return false;
        at = next;
    }
    return true;
}

std::uint64_t readBigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
    return value;
}

// The shape of a binary list, from its trailer.
struct BinaryTables {
    std::size_t offsetSize, referenceSize;
    std::uint64_t objects, top, table;
};

constexpr std::size_t headerSize = binaryMagic.size(), trailerSize = 32;

bool readTables(std::string_view bytes, BinaryTables& tables) {
    if (bytes.size() < headerSize + trailerSize) return false;
    const std::string_view trailer = bytes.substr(bytes.size() - trailerSize);
    tables.offsetSize = static_cast<unsigned char>(trailer[6]);
    tables.referenceSize = static_cast<unsigned char>(trailer[7]);
    tables.objects = readBigEndian(trailer.substr(8, 8));
    tables.top = readBigEndian(trailer.substr(16, 8));
    tables.table = readBigEndian(trailer.substr(24, 8));
    const std::uint64_t end = bytes.size() - trailerSize;
    return tables.offsetSize >= 1 && tables.offsetSize <= 8 && tables.referenceSize >= 1 && tables.referenceSize <= 8 &&
           tables.table >= headerSize && tables.table <= end &&
           tables.objects <= (end - tables.table) / tables.offsetSize && tables.top < tables.objects;
}

// A container's references: `count` of them from `start`.
struct References {
    bool container;
    std::uint64_t start, count;
};

// The references of object `index` when it is an array, set or dictionary
// (its keys, then its values); none for any other object. False when the
// object or its references lie outside the objects' part of the list.
bool referencesOf(std::string_view bytes, const BinaryTables& tables, std::uint64_t index, References& references) {
    const std::uint64_t offset =
        readBigEndian(bytes.substr(tables.table + index * tables.offsetSize, tables.offsetSize));
    if (offset < headerSize || offset >= tables.table) return false;
    const unsigned marker = static_cast<unsigned char>(bytes[offset]);
    const unsigned type = marker >> 4;
    references = {false, 0, 0};
    if (type < 0xA || type > 0xD) return true;
    std::uint64_t count = marker & 0x0F;
    std::uint64_t start = offset + 1;
    if (count == 0x0F) {
        if (start >= tables.table || static_cast<unsigned char>(bytes[start]) >> 4 != 0x1) return false;
        const std::uint64_t size = std::uint64_t{1} << (static_cast<unsigned char>(bytes[start]) & 0x0F);
        if (size > 8 || size > tables.table - start - 1) return false;
        count = readBigEndian(bytes.substr(start + 1, size));
        start += 1 + size;
    }
    const std::uint64_t perEntry = tables.referenceSize * (type == 0xD ? 2 : 1);
    if (count > (tables.table - start) / perEntry) return false;
    references = {true, start, count * (type == 0xD ? 2 : 1)};
    return true;
}

bool withinBinaryBounds(std::string_view bytes, const PropertyListBounds& bounds) {
    BinaryTables tables{};
    if (bytes.size() > bounds.size || !readTables(bytes, tables)) return false;
    struct Frame {
        References references;
        std::uint64_t next;
    };
    std::array<Frame, maxPropertyListNesting> frames{};
    const std::size_t deepest = std::min(bounds.nesting, frames.size());
    std::size_t depth = 0;
    // Each object visited becomes a node of the parser's tree, however often
    // it is referenced.
    std::uint64_t budget = bytes.size();
    std::uint64_t index = tables.top;
    for (;;) {
        if (budget-- == 0) return false;
        References references{};
        if (!referencesOf(bytes, tables, index, references)) return false;
        // An empty container is a level of the tree as well, though it
        // needs no frame here.
        if (references.container && depth == deepest) return false;
        if (references.count > 0) frames[depth++] = {references, 0};
        // The next reference to follow, climbing out of finished containers.
        while (depth > 0 && frames[depth - 1].next == frames[depth - 1].references.count) --depth;
        if (depth == 0) return true;
        Frame& frame = frames[depth - 1];
        const std::uint64_t at = frame.references.start + frame.next++ * tables.referenceSize;
        index = readBigEndian(bytes.substr(at, tables.referenceSize));
        if (index >= tables.objects) return false;
    }
}

}  // namespace

bool withinPropertyListBounds(std::string_view bytes, const PropertyListBounds& bounds) {
    return bytes.starts_with(binaryMagic) ? withinBinaryBounds(bytes, bounds) : withinXMLBounds(bytes, bounds);
}

bool withinXMLPropertyListBounds(std::string_view bytes, const PropertyListBounds& bounds) {
    return withinXMLBounds(bytes, bounds);
}

}  // namespace velmorandi
