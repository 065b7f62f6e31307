/*
 * Tells which services the current network location has, and which location holds a given service,
 * by walking nested preference dictionaries. Each call looks the values up afresh. A missing or
 * mistyped step becomes a null pointer that the next step passes on.
 */
#include "common/dns/network_locations.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view setPrefix = "/Sets/";

// Taking null lets calls be nested without checks between them. The result points into `value`.
const Json* memberAt(const Json* value, std::string_view key) {
    if (!value || !value->is_object()) return nullptr;
    const auto member = value->find(key);
    return member == value->end() ? nullptr : &*member;
}

// The service ids of one entry of "Sets", when it lists them.
const Json* servicesOf(const Json& set) {
    const Json* services = memberAt(memberAt(&set, "Network"), "Service");
    return services && services->is_object() ? services : nullptr;
}

}  // namespace

std::optional<std::set<std::string>> currentLocationServices(const PreferencesLookup& preferencesValue) {
    const std::optional<Json> sets = preferencesValue("Sets");
    const std::optional<Json> current = preferencesValue("CurrentSet");
    if (!sets || !current || !current->is_string()) return std::nullopt;
    const std::string& path = current->get_ref<const std::string&>();
    if (!path.starts_with(setPrefix)) return std::nullopt;
    // For "/Sets/AB12" the key is "AB12".
    const Json* set = memberAt(&*sets, std::string_view(path).substr(setPrefix.size()));
    if (!set) return std::nullopt;
    // A set that lists no services gives an empty result, not none: no service is then current,
    // whereas none makes inCurrentLocation true for every identifier.
    std::set<std::string> identifiers;
    if (const Json* services = servicesOf(*set))
        for (const auto& [identifier, value] : services->items()) identifiers.insert(identifier);
    return identifiers;
}

bool inCurrentLocation(const PreferencesLookup& preferencesValue, const std::string& identifier) {
    const auto current = currentLocationServices(preferencesValue);
    return !current || current->contains(identifier);
}

std::string locationOf(const PreferencesLookup& preferencesValue, const std::string& identifier) {
    const std::optional<Json> sets = preferencesValue("Sets");
    if (!sets || !sets->is_object()) return {};
    for (const auto& [id, set] : sets->items()) {
        const Json* services = servicesOf(set);
        // The first set holding the service decides, even when its name turns out unreadable.
        if (!services || !services->contains(identifier)) continue;
        const Json* name = memberAt(&set, "UserDefinedName");
        return name && name->is_string() ? name->get<std::string>() : std::string{};
    }
    return {};
}

}  // namespace velmorandi
