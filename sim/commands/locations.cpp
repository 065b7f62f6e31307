/*
 * Keeps network locations in a preferences Json: which services each location holds, which
 * location is current, and what changes when one is created or switched to. Services live once
 * under "NetworkServices"; a location under "Sets" holds links to them by identifier, and
 * "CurrentSet" names the current one by path. Preferences without "Sets" are read as one implied
 * location with an empty identifier that holds every service, and creating a location first writes
 * that one out. Edits touch only the Json passed in; switching is the step that also writes the
 * preferences and then the dynamic store.
 */
#include "sim/commands/locations.hpp"

#include <random>
#include <utility>

#include "sim/commands/preferences.hpp"

namespace velmorandi::sim {
namespace {

constexpr std::string_view setsPrefix = "/Sets/";

// Null for a missing key and also when `object` is no dictionary, so lookups can be chained
// through malformed preferences without throwing.
const Json* memberOf(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto member = object.find(key);
    return member == object.end() ? nullptr : &*member;
}

// Missing, non-string and empty values all come back as "", so callers cannot tell them apart.
std::string textOf(const Json& object, std::string_view key) {
    const Json* member = memberOf(object, key);
    return member && member->is_string() ? member->get<std::string>() : "";
}

// The dictionary under `key`, made one when it is missing or is something else.
Json& dictionaryAt(Json& object, const std::string& key) {
    Json& member = object[key];
    if (!member.is_object()) member = Json::object();
    return member;
}

// "Network" → "Service" of a location's entry under "Sets": its services.
const Json* locationServices(const Json& set) {
    const Json* network = memberOf(set, "Network");
    const Json* services = network ? memberOf(*network, "Service") : nullptr;
    return services && services->is_object() ? services : nullptr;
}

Json* locationServices(Json& set) {
    // The cast is sound because `set` itself is not const here; as_const picks the overload above
    // instead of recursing.
    return const_cast<Json*>(locationServices(std::as_const(set)));
}

Json serviceLink(const std::string& identifier) {
    return {{"__LINK__", "/NetworkServices/" + identifier}};
}

// An identifier in the form the Mac gives its services and locations.
std::string newIdentifier() {
    std::random_device random;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string identifier;
    // Groups of 8, 4, 4, 4 and 12 hexadecimal digits with a hyphen between them, 36 characters in
    // all.
    for (const int group : {8, 4, 4, 4, 12}) {
        if (!identifier.empty()) identifier += '-';
        for (int i = 0; i < group; ++i) identifier += "0123456789ABCDEF"[digit(random)];
    }
    return identifier;
}

// A new identifier that `used` does not hold yet.
std::string unusedIdentifier(const Json& used) {
    std::string identifier = newIdentifier();
    while (used.contains(identifier)) identifier = newIdentifier();
    return identifier;
}

// Preferences without "Sets" get their one location as a Mac lays it out:
// "Automatic", current, holding every service.
void writeOutTheOneLocation(Json& preferences) {
    // A "Sets" dictionary counts as written out even when it is empty; any other value is replaced
    // below.
    if (const Json* sets = memberOf(preferences, "Sets"); sets && sets->is_object()) return;
    Json services = Json::object();
    if (const Json* all = memberOf(preferences, "NetworkServices"); all && all->is_object())
        for (const auto& [identifier, service] : all->items()) services[identifier] = serviceLink(identifier);
    const std::string identifier = newIdentifier();
    preferences["Sets"] = {
        {identifier, {{"Network", {{"Service", services}}}, {"UserDefinedName", std::string(firstLocationName)}}}};
    preferences["CurrentSet"] = std::string(setsPrefix) + identifier;
}

// The dynamic store after a switch (see switchToLocation).
Json storeOfCurrentLocation(const Json& preferences, Json store) {
    // Without a global IPv4 entry there is no primary service to correct, and the store goes back
    // unchanged.
    if (const Json* state = memberOf(store, globalIPv4Key); !state || !state->is_object()) return store;
    Json& state = store[globalIPv4Key];
    const std::string device = textOf(state, "PrimaryInterface");
    for (const auto& identifier : currentServices(preferences)) {
        const Json& service = preferences.at("NetworkServices").at(identifier);
        // deviceOf gives "" for a service without a device, so without the first test an empty
        // primary interface would match such a service. The mere presence of __INACTIVE__ rules a
        // service out, whatever its value.
        if (!device.empty() && deviceOf(service) == device && !memberOf(service, "__INACTIVE__")) {
            state["PrimaryService"] = identifier;
            return store;
        }
    }
    // No active service of the location uses the primary interface, so the old name must not
    // linger; the rest of the entry stays.
    state.erase("PrimaryService");
    return store;
}

}  // namespace

std::vector<Location> locations(const Json& preferences) {
    const Json* sets = memberOf(preferences, "Sets");
    if (!sets || !sets->is_object()) return {{"", std::string(firstLocationName)}};
    std::vector<Location> found;
    for (const auto& [identifier, set] : sets->items())
        if (set.is_object()) found.push_back({identifier, textOf(set, "UserDefinedName")});
    return found;
}

std::optional<Location> currentLocation(const Json& preferences) {
    const std::string current = textOf(preferences, "CurrentSet");
    // An empty identifier matches whatever "CurrentSet" says, since the implied location has no
    // path. Otherwise the whole path must agree: "/Sets/AB" selects the entry "AB". Nothing
    // results when "CurrentSet" is missing or names no entry.
    for (auto& location : locations(preferences))
        if (location.identifier.empty() || current == std::string(setsPrefix) + location.identifier) return location;
    return std::nullopt;
}

std::vector<std::string> currentServices(const Json& preferences) {
    const Json* all = memberOf(preferences, "NetworkServices");
    if (!all || !all->is_object()) return {};
    const auto current = currentLocation(preferences);
    if (!current) return {};
    // Neither at() can throw: a non-empty identifier was just found as a dictionary under "Sets".
    const Json* members =
        current->identifier.empty() ? all : locationServices(preferences.at("Sets").at(current->identifier));
    std::vector<std::string> identifiers;
    if (members)
        for (const auto& [identifier, service] : all->items())
            if (service.is_object() && members->contains(identifier)) identifiers.push_back(identifier);
    return identifiers;
}

// The pointer leads into `preferences`, so edits through it change them. With duplicate names the
// first match wins; without a match `identifier` is left untouched.
Json* serviceNamed(Json& preferences, const std::string& name, std::string* identifier) {
    for (const auto& id : currentServices(preferences)) {
        Json& service = preferences.at("NetworkServices").at(id);
        if (textOf(service, "UserDefinedName") == name) {
            if (identifier) *identifier = id;
            return &service;
        }
    }
    return nullptr;
}

std::string deviceOf(const Json& service) {
    const Json* interface = memberOf(service, "Interface");
    return interface ? textOf(*interface, "DeviceName") : "";
}

Location createLocation(Json& preferences, const std::string& name, bool populate) {
    const std::vector<std::string> copied = populate ? currentServices(preferences) : std::vector<std::string>{};
    // Adding a second location straight away would create "Sets" and so end the implied location,
    // leaving the existing services in no location and none current.
    writeOutTheOneLocation(preferences);
    Json& all = dictionaryAt(preferences, "NetworkServices");
    Json members = Json::object();
    for (const auto& original : copied) {
        Json service = Json::object();
        // A copy takes over only the interface and the name; other settings of the original stay
        // behind.
        if (const Json* interface = memberOf(all[original], "Interface")) service["Interface"] = *interface;
        service["UserDefinedName"] = textOf(all[original], "UserDefinedName");
        // Copies get their own identifiers, so later changes to a service in one location leave
        // the other's alone. `all` grows with each turn, which keeps the new identifiers distinct
        // from each other too.
        const std::string identifier = unusedIdentifier(all);
        all[identifier] = std::move(service);
        members[identifier] = serviceLink(identifier);
    }
    Json& sets = preferences["Sets"];
    const Location created{unusedIdentifier(sets), name};
    // "CurrentSet" is not moved, so the new location takes effect only through switchToLocation.
    // An equal name elsewhere is not checked for.
    sets[created.identifier] = {{"Network", {{"Service", members}}}, {"UserDefinedName", name}};
    return created;
}

std::string addService(Json& preferences, Json service) {
    const auto current = currentLocation(preferences);
    Json& all = dictionaryAt(preferences, "NetworkServices");
    const std::string identifier = unusedIdentifier(all);
    all[identifier] = std::move(service);
    // The implied location needs no link, as it holds every service. When no location is current,
    // the service is stored but linked from none.
    if (current && !current->identifier.empty()) {
        Json& network = dictionaryAt(preferences["Sets"][current->identifier], "Network");
        dictionaryAt(network, "Service")[identifier] = serviceLink(identifier);
    }
    return identifier;
}

void removeService(Json& preferences, const std::string& identifier) {
    if (preferences.contains("NetworkServices") && preferences["NetworkServices"].is_object())
        preferences["NetworkServices"].erase(identifier);
    if (!preferences.contains("Sets") || !preferences["Sets"].is_object()) return;
    // Links are dropped from every location, not just the current one, so none is left pointing at
    // the removed service.
    for (auto& [id, set] : preferences["Sets"].items())
        if (Json* services = locationServices(set)) services->erase(identifier);
}

void switchToLocation(Json& preferences, const Location& location) {
    // Must come before the store is worked out, because storeOfCurrentLocation finds the
    // location's services through "CurrentSet".
    if (!location.identifier.empty()) preferences["CurrentSet"] = std::string(setsPrefix) + location.identifier;
    writePreferences(preferences);
    writeDynamicStore(storeOfCurrentLocation(preferences, readDynamicStore()));
}

}  // namespace velmorandi::sim
