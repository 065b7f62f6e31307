#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/formats/json.hpp"

namespace velmorandi {

// A value of the network preferences by key.
using PreferencesLookup = std::function<std::optional<Json>(std::string_view key)>;

// The network locations, as the preferences keep them: "Sets" maps a
// location's id to its "UserDefinedName" and, under "Network" → "Service",
// the ids of its services; "CurrentSet" is "/Sets/<id>" of the current
// location. networksetup knows only the current location's services, and a
// name is unique only within one location, so the daemon runs no command for
// a service of another location.
//
// The ids of the current location's services; none when every service is
// current: a Mac with one location has no "Sets", and preferences without a
// "CurrentSet" that names one of its sets have no other location either.
std::optional<std::set<std::string>> currentLocationServices(const PreferencesLookup& preferencesValue);

// Whether the service `identifier` is one of the current location's.
bool inCurrentLocation(const PreferencesLookup& preferencesValue, const std::string& identifier);

// The name of a location that holds the service `identifier`, for the
// record; empty when no location does or the name cannot be read.
std::string locationOf(const PreferencesLookup& preferencesValue, const std::string& identifier);

}  // namespace velmorandi
