#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"
#include "platform/formats/json.hpp"
#include "platform/limits.hpp"

namespace velmorandi {

// A request that fits the envelope: a non-empty object whose "action" is text.
struct Request {
    Json object;
    std::string action;
};

// Reads request bytes. Throws Error "Invalid request" for a request that is
// too long, not an object, empty or without a text "action", and the JSON
// reader's own error for bytes that are not JSON, or once `abandoned` (asked
// as the bytes are read) says that nobody waits for the request any more.
Request readRequest(std::string_view bytes, const std::function<bool()>& abandoned = {});

// The request, or the failure reply that refuses it: never an exception (a
// reader out of memory gives {"ok":false,"error":"NSCocoaErrorDomain"}).
std::variant<Request, std::string> readRequestOrRefusal(std::string_view bytes,
                                                        const std::function<bool()>& abandoned = {});

// The reply bytes for `object`: compact JSON, every "/" written "\/",
// non-ASCII as UTF-8. Zero bytes when the object cannot be written.
std::string encode(const Json& object);

// {"ok":false,"error":<text>}, written with encode.
std::string failureReply(const Error& error);

}  // namespace velmorandi
