/*
 * Converts property lists to Json, and Json to XML property lists, by way of libplist. Reading
 * checks the raw bytes first, lets the library parse them, and then walks the node tree
 * recursively, copying each value; a refusal comes back as an empty optional. Writing builds a
 * node tree from the Json, has the library print it, and throws Error on a value it cannot
 * represent. Nodes and buffers that the library hands over sit in owning pointers, so an exception
 * in the middle of a conversion still frees them.
 */
#include "platform/formats/property_list.hpp"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/error.hpp"
#include "platform/formats/property_list_bounds.hpp"
#include "platform/formats/text.hpp"

namespace velmorandi {
namespace {

// plist_free releases a node together with everything below it, so only a root or a node not yet
// placed in a container may be owned this way. Nodes fetched from a container are borrowed.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

struct CharFree {
    void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, CharFree>;

// Thrown while converting to abandon a property list that has no Json form.
struct Unreadable {};

// Text counts as valid when decoding changes nothing, so the result has to equal the input byte
// for byte.
bool validUTF8(std::string_view text) {
    return decodeUTF8Lossy(text) == text;
}

std::string utf8(const char* text) {
    std::string value = text ? text : "";
    if (!validUTF8(value)) throw Unreadable{};
    return value;
}

// `depth` is the number of containers around `node`, 0 for the root. A container at depth 512 is
// refused, which allows 512 levels and also bounds the recursion; a scalar inside the deepest
// container still converts.
Json toJson(plist_t node, int depth) {
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            // Negative integers are stored in two's complement.
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return static_cast<std::int64_t>(value);
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_STRING: {
            // The library keeps a string only up to a NUL character, and its
            // own copy then fails a length check that aborts the process:
            // such a list is refused, since part of it is lost.
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            if (text == nullptr && length == 0) return std::string();
            // strnlen stops at the first NUL or at `length`: "ab", a NUL and "c" with length 4
            // give 2, and the list is refused.
            if (text == nullptr || ::strnlen(text, length) != length) throw Unreadable{};
            std::string value(text, length);
            if (!validUTF8(value)) throw Unreadable{};
            return value;
        }
        case PLIST_DATE: {
            int32_t seconds = 0, microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // A date becomes a plain number: 10 seconds and 500000 microseconds give 10.5. Written
            // back, it is a real and no longer a date.
            return seconds + microseconds / 1e6;
        }
        case PLIST_DATA: {
            char* raw = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &raw, &length);
            // Owned before the vector is built, so the buffer is freed even if that allocation
            // throws.
            const CString owned(raw);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw);
            return Json::binary(std::vector<std::uint8_t>(bytes, bytes + length));
        }
        case PLIST_ARRAY: {
            if (depth >= maxJSONNesting) throw Unreadable{};
            Json array = Json::array();
            const uint32_t size = plist_array_get_size(node);
            for (uint32_t i = 0; i < size; ++i) array.push_back(toJson(plist_array_get_item(node, i), depth + 1));
            return array;
        }
        case PLIST_DICT: {
            if (depth >= maxJSONNesting) throw Unreadable{};
            Json object = Json::object();
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            // The iterator is the caller's to free, also when a bad key or a nested value throws
            // out of the loop.
            const std::unique_ptr<void, decltype(&std::free)> ownedIterator(iterator, &std::free);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                // A null value marks the end of the dictionary; free accepts a key that is still
                // null.
                if (value == nullptr) {
                    std::free(key);
                    break;
                }
                // The temporary owner frees the library's copy of the key at the end of this
                // statement, once utf8 has copied it or thrown.
                const std::string name = utf8(CString(key).get());
                object[name] = toJson(value, depth + 1);
            }
            return object;
        }
        default:
            throw Unreadable{};
    }
}

// The bytes 01 02 give 1 * 256 + 2 = 258. The cast stops bytes from 0x80 up being sign-extended.
// Callers pass at most 8 bytes, as many as the result holds.
std::uint64_t bigEndian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
    return value;
}

// Whether a binary property list holds a string with a NUL character. The
// library aborts the process when it reads a dictionary key of that kind, so
// such lists are refused before it parses them. Lists whose tables do not
// add up are left to the library, which refuses them itself.
bool binaryListWithNULInAString(std::string_view bytes) {
    constexpr std::size_t headerSize = 8, trailerSize = 32;
    if (!bytes.starts_with("bplist00") || bytes.size() < headerSize + trailerSize) return false;
    const std::string_view trailer = bytes.substr(bytes.size() - trailerSize);
    // Byte 6 of the trailer is the width of an offset table entry, bytes 8 to 15 the number of
    // objects, and bytes 24 to 31 the position of the table.
    const std::size_t offsetSize = static_cast<unsigned char>(trailer[6]);
    const std::uint64_t objects = bigEndian(trailer.substr(8, 8));
    const std::uint64_t table = bigEndian(trailer.substr(24, 8));
    // The division avoids a product that a huge count could overflow: with 1000 bytes, a table at
    // 900 and entries of 2 bytes, at most 50 objects fit. Testing `table` first keeps the
    // subtraction from wrapping.
    if (offsetSize == 0 || offsetSize > 8 || table > bytes.size() || objects > (bytes.size() - table) / offsetSize)
        return false;
    // Objects of a sound list do not overlap; a list that makes us read more
    // than this is refused as well.
    std::uint64_t budget = 4 * static_cast<std::uint64_t>(bytes.size());
    for (std::uint64_t i = 0; i < objects; ++i) {
        const std::uint64_t offset = bigEndian(bytes.substr(table + i * offsetSize, offsetSize));
        if (offset >= bytes.size()) continue;
        const unsigned marker = static_cast<unsigned char>(bytes[offset]);
        const unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6) continue;  // ASCII and UTF-16 strings
        std::uint64_t length = marker & 0x0F;
        std::uint64_t start = offset + 1;
        // Lengths up to 14 fit in the marker; 15 means that an integer object with the length
        // follows. In 5F 10 20 the second byte announces a one-byte integer, the length is 32, and
        // the text starts 3 bytes after `offset`.
        if (length == 0x0F) {
            if (start >= bytes.size() || static_cast<unsigned char>(bytes[start]) >> 4 != 0x1) continue;
            const std::uint64_t size = std::uint64_t{1} << (static_cast<unsigned char>(bytes[start]) & 0x0F);
            if (size > 8 || start + 1 + size > bytes.size()) continue;
            length = bigEndian(bytes.substr(start + 1, size));
            start += 1 + size;
        }
        const std::uint64_t unit = type == 0x5 ? 1 : 2;
        // The first test bounds `length` by the input size, so the product in the second cannot
        // overflow.
        if (length > bytes.size() || start + length * unit > bytes.size()) continue;
        // Many table entries can point at the same long string, so without the budget the work
        // could grow to the number of objects times the input size. For 1000 bytes the scan reads
        // at most 4000 bytes of text.
        if (length * unit > budget) return true;
        budget -= length * unit;
        const std::string_view text = bytes.substr(start, length * unit);
        // Stepping by whole units matters for UTF-16: 01 00 00 61 has two zero bytes side by side,
        // but they belong to different characters. Only a unit of 00 00 is a NUL.
        for (std::size_t j = 0; j < text.size(); j += unit)
            if (text[j] == '\0' && (unit == 1 || text[j + 1] == '\0')) return true;
    }
    return false;
}

Error serialisationError() {
    return Error(std::string(cocoaErrorDomain), 256);
}

// The caller owns the returned node. Json null has no counterpart here and ends in the default
// case, which makes the whole write fail.
plist_t fromJson(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return plist_new_bool(value.get<bool>() ? 1 : 0);
        case Json::value_t::number_integer:
            return plist_new_uint(static_cast<uint64_t>(value.get<std::int64_t>()));
        case Json::value_t::number_unsigned:
            return plist_new_uint(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) throw serialisationError();
            return plist_new_real(value.get<double>());
        case Json::value_t::string:
            if (!validUTF8(value.get_ref<const std::string&>())) throw serialisationError();
            return plist_new_string(value.get_ref<const std::string&>().c_str());
        case Json::value_t::binary: {
            const auto& bytes = value.get_binary();
            return plist_new_data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        case Json::value_t::array: {
            Plist array(plist_new_array());
            // Appending hands the new node to the array. If a later element throws, `array` still
            // owns those already added and frees them.
            for (const auto& element : value) plist_array_append_item(array.get(), fromJson(element));
            return array.release();
        }
        case Json::value_t::object: {
            Plist dictionary(plist_new_dict());
            for (const auto& [key, element] : value.items()) {
                if (!validUTF8(key)) throw serialisationError();
                plist_dict_set_item(dictionary.get(), key.c_str(), fromJson(element));
            }
            return dictionary.release();
        }
        default:
            throw serialisationError();
    }
}

}  // namespace

std::optional<Json> readPropertyList(std::string_view bytes) {
    // The library takes a 32-bit length, so a file size up to the limit must survive the cast
    // below.
    static_assert(maxPropertyListFileSize <= std::numeric_limits<uint32_t>::max());
    // Both checks come before the parse, because the abort they guard against could not be caught
    // afterwards.
    if (!withinPropertyListBounds(bytes, propertyListFileBounds) || binaryListWithNULInAString(bytes))
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const Plist owned(root);
    // Success is judged by whether the library produced a root, not by its return value.
    if (!root) return std::nullopt;
    try {
        return toJson(root, 0);
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

std::string writeXMLPropertyList(const Json& value) {
    const Plist root(fromJson(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    if (!xml) throw serialisationError();
    const CString owned(xml);
    return std::string(xml, length);
}

}  // namespace velmorandi
