#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/json.hpp"

namespace velmorandi {

// Property lists are carried as Json values: dictionaries as objects,
// arrays, strings, booleans, integers and reals as themselves, data as
// binary values, dates as the number of seconds since 2001-01-01 00:00 UTC.

// Reads a property list in the XML or the binary form. Nothing when the bytes
// are neither, hold a string that is not UTF-8, or exceed propertyListFileBounds
// (size, nesting, references), which are checked before any parser sees them.
std::optional<Json> readPropertyList(std::string_view bytes);

// Writes `value` as an XML property list, version 1.0, in UTF-8. Throws
// Error{cocoaErrorDomain, 256} when the value has no property-list form (null,
// a string that is not UTF-8, a number that is not finite).
std::string writeXMLPropertyList(const Json& value);

}  // namespace velmorandi
