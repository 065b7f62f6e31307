#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmorandi {

// The one failure type. Its text is what a reply says: the system's own
// errors carry their message; errors of the platform layer carry the domain
// the corresponding macOS facility reports. Only the text ever reaches a
// reply.
class Error : public std::exception {
public:
    Error(std::string_view text, int code) : text(text), code(code) {}

    const char* what() const noexcept override { return text.c_str(); }

    std::string text;
    int code;
};

inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";

// Codes of cocoaErrorDomain that the platform layer reports.
inline constexpr int propertyListReadCorruptError = 3840;

}  // namespace velmorandi
