#pragma once

#include <cstddef>
#include <string_view>

#include "platform/limits.hpp"

namespace velmorandi {

// What a property list may ask of the parser that builds its tree: the
// property-list library builds and frees that tree recursively, and decodes
// each reference by moving the rest of its text, so nesting decides the
// stack a parse takes and references times length its time. These are
// checked before the library sees the bytes.
struct PropertyListBounds {
    std::size_t size;        // bytes
    std::size_t nesting;     // elements open at once (XML), containers (binary)
    std::size_t references;  // entity and character references (XML)
};

// An executable's embedded list, which any local user can write.
inline constexpr PropertyListBounds infoPlistBounds{maxInfoPlistSize, maxPropertyListNesting,
                                                    maxPropertyListReferences};
// A list read from a file.
inline constexpr PropertyListBounds propertyListFileBounds{maxPropertyListFileSize, maxPropertyListNesting,
                                                           maxPropertyListReferences};

// Whether `bytes` stays within `bounds`, in one pass without recursion and
// without allocating. An XML list (anything not starting "bplist00") must
// also close each element by its own name, end every tag, comment and
// section it starts, and hold no document type with declarations of its
// own; elements left open at the end are left to the parser. Its tags,
// instructions and declarations must end at the same place for every
// reader: no single quote, no quote in a tag's name, no '<' or '>' inside
// double quotes, no '[' in a declaration. A binary list
// is walked from its top object along its references, at most as many
// objects as it has bytes, so shared objects cannot make its tree larger
// than its size; a list whose tables do not add up is refused.
bool withinPropertyListBounds(std::string_view bytes, const PropertyListBounds& bounds);

// The same for bytes that are judged as XML whatever they start with, as an
// XML parser reads them.
bool withinXMLPropertyListBounds(std::string_view bytes, const PropertyListBounds& bounds);

}  // namespace velmorandi
