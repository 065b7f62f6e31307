#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmorandi {

// The one failure type. The system's own errors carry their message as the
// domain; errors of the platform layer carry the domain the corresponding
// macOS facility reports. Only the domain ever reaches a reply.
class Error : public std::exception {
public:
    Error(std::string domain, int code) : domain(std::move(domain)), code(code) {}

    const char* what() const noexcept override { return domain.c_str(); }

    std::string domain;
    int code;
};

inline constexpr std::string_view cocoaErrorDomain = "NSCocoaErrorDomain";

// Codes of cocoaErrorDomain that the platform layer reports.
inline constexpr int propertyListReadCorruptError = 3840;

}  // namespace velmorandi
