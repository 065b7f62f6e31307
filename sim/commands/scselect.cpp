// /usr/sbin/scselect, as on a Mac:
//   scselect        the locations ("sets"): "Defined sets include: (* ==
//                   current set)", then " * ID\t(NAME)" for the current one
//                   and "   ID\t(NAME)" for each other
//   scselect SET    SET, a location's identifier or name, becomes the current
//                   location, as networksetup -switchtolocation does:
//                   "CurrentSet updated to ID (NAME)"
// A SET it does not know: `Set "SET" not available.` on standard error, exit
// status 1; preferences without "Sets": "No network sets defined.", exit 1.
#include <iostream>
#include <optional>

#include "platform/error.hpp"
#include "sim/commands/commands.hpp"
#include "sim/commands/locations.hpp"
#include "sim/commands/preferences.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {
namespace {

bool definesSets(const Json& preferences) {
    return preferences.contains("Sets") && preferences["Sets"].is_object();
}

void listSets(const Json& preferences) {
    const auto current = currentLocation(preferences);
    std::cout << "Defined sets include: (* == current set)\n";
    for (const auto& location : locations(preferences))
        std::cout << (current && current->identifier == location.identifier ? " * " : "   ") << location.identifier
                  << "\t(" << location.name << ")\n";
    std::cout.flush();
}

// The location whose identifier is `set`, else the first whose name it is.
std::optional<Location> setOf(const Json& preferences, const std::string& set) {
    const auto all = locations(preferences);
    for (const auto& location : all)
        if (location.identifier == set) return location;
    for (const auto& location : all)
        if (location.name == set) return location;
    return std::nullopt;
}

}  // namespace

int scselect(const Arguments& arguments) {
    if (arguments.size() > 1 || (!arguments.empty() && arguments.front().starts_with("-"))) {
        std::cerr << "usage: scselect [new-set-name]" << std::endl;
        return 1;
    }
    const EditLock lock;
    Json preferences = readPreferences();
    if (!definesSets(preferences)) {
        std::cerr << "No network sets defined." << std::endl;
        return 1;
    }
    if (arguments.empty()) {
        listSets(preferences);
        return 0;
    }
    const auto location = setOf(preferences, arguments.front());
    if (!location) {
        std::cerr << "Set \"" << arguments.front() << "\" not available." << std::endl;
        return 1;
    }
    try {
        switchToLocation(preferences, *location);
    } catch (const Error& error) {
        std::cerr << "scselect: cannot write " << preferencesFile().string() << " or " << dynamicStoreFile().string()
                  << " (" << error.text << " " << error.code << ")" << std::endl;
        return 1;
    }
    std::cout << "CurrentSet updated to " << location->identifier << " (" << location->name << ")" << std::endl;
    return 0;
}

}  // namespace velmorandi::sim
