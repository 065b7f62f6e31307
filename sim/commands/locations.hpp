#pragma once

// The network locations of the preferences, as a Mac keeps them.
// "NetworkServices" holds the services of every location; "Sets" maps a
// location's identifier to {"UserDefinedName": its name, "Network":
// {"Service": {service identifier: {"__LINK__": "/NetworkServices/<id>"}}}};
// "CurrentSet" is "/Sets/<identifier>" of the current location. A service's
// name is unique only within its location: "Wi-Fi" of Home and "Wi-Fi" of
// Office are two services, each with its own DNS servers. Preferences
// without "Sets" are a Mac with one location, which holds every service.
// The commands know only the current location's services.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/formats/json.hpp"

namespace velmorandi::sim {

// The name a Mac gives its first location, and so the one location of
// preferences without "Sets".
inline constexpr std::string_view firstLocationName = "Automatic";

struct Location {
    std::string identifier;  // its key under "Sets"; empty for preferences without them
    std::string name;
};

// Every location, in the order of "Sets".
std::vector<Location> locations(const Json& preferences);
// The location "CurrentSet" names; nothing when there are "Sets" and it
// names none of them.
std::optional<Location> currentLocation(const Json& preferences);

// The identifiers of the current location's services, in the order of
// "NetworkServices".
std::vector<std::string> currentServices(const Json& preferences);
// The current location's service named `name`, and its identifier; nullptr
// when the current location has none of that name.
Json* serviceNamed(Json& preferences, const std::string& name, std::string* identifier = nullptr);
// The device a service's interface is, such as "en0"; empty when it has none.
std::string deviceOf(const Json& service);

// A new location named `name`, empty or, with `populate`, holding a new
// service (new identifier, no DNS servers) for each of the current
// location's, with its name and interface. Preferences without "Sets" get
// their one location written out first, as "Automatic". The new location.
Location createLocation(Json& preferences, const std::string& name, bool populate);

// Adds `service` to "NetworkServices" under a new identifier, and to the
// current location; the identifier.
std::string addService(Json& preferences, Json service);
// Takes the service out of "NetworkServices" and out of every location.
void removeService(Json& preferences, const std::string& identifier);

// A location switch, under the EditLock, on preferences read under it: of
// the preferences only "CurrentSet" changes. The dynamic store is then
// rebuilt from the new location: the Mac stays on the network it is on, so
// its "PrimaryService" becomes the new location's first enabled service on
// the interface that carries it ("PrimaryInterface"), the rest of
// State:/Network/Global/IPv4 as it was. A location with no such service
// leaves the Mac without a primary service (no "PrimaryService"), still on
// that network. The preferences are written first. Throws the platform's
// Error when a file cannot be written.
void switchToLocation(Json& preferences, const Location& location);

}  // namespace velmorandi::sim
