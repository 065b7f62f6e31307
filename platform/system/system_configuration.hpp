#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/formats/json.hpp"

namespace velmorandi {

// The system's dynamic store: current network state by store key, such as
// "State:/Network/Global/IPv4". Read-only.
class DynamicStore {
public:
    // The client name identifies the caller to the system; the stand-in has
    // no use for it.
    explicit DynamicStore(std::string_view clientName,
                          std::filesystem::path file = "/var/run/configd/dynamic-store.plist");

    // The value of `key`, or nothing when the store, the key or a usable
    // value is missing.
    std::optional<Json> copyValue(std::string_view key) const;

private:
    std::filesystem::path file_;
};

// The system's network preferences, such as "NetworkServices". Read-only:
// nothing is locked, changed or committed.
class Preferences {
public:
    explicit Preferences(std::string_view clientName,
                         std::filesystem::path file = "/Library/Preferences/SystemConfiguration/preferences.plist");

    std::optional<Json> getValue(std::string_view key) const;

private:
    std::filesystem::path file_;
};

}  // namespace velmorandi
