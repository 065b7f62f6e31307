// /usr/sbin/networksetup, which knows the services of the current location
// only (locations.hpp), as on a Mac:
//   -getdnsservers S, -setdnsservers S A... | Empty
//                              the DNS servers of the service S, kept in the
//                              network preferences
//   -listnetworkserviceorder   the services with their hardware ports and devices
//   -listallnetworkservices    the services' names
//   -listlocations, -getcurrentlocation
//                              the locations' names; the current one's
//   -createlocation NAME [populate]
//                              a new location, empty or with a service for
//                              each of the current location's
//   -switchtolocation NAME     NAME becomes the current location ("found it!")
// A service or location it does not know, or arguments it does not take,
// print "** Error: The parameters were not valid." and exit with status 4.
#include <iostream>
#include <optional>

#include "platform/error.hpp"
#include "sim/commands/commands.hpp"
#include "sim/commands/locations.hpp"
#include "sim/commands/preferences.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {
namespace {

// Also the status for a service that is not found; a failed write gives 1 instead.
constexpr int invalidStatus = 4;

// The message goes to standard output, so callers must not look for it on standard error.
int invalidParameters() {
    std::cout << "** Error: The parameters were not valid." << std::endl;
    return invalidStatus;
}

int getServers(const std::string& name) {
    Json preferences = readPreferences();
    // The result points into preferences, which must outlive it.
    const Json* service = serviceNamed(preferences, name);
    if (!service) {
        std::cout << name << " is not a recognized network service." << std::endl;
        return invalidParameters();
    }
    std::vector<std::string> servers;
    // A missing DNS dictionary, a list of the wrong type and entries that are not strings are
    // passed over without an error. If no server remains, the message below is printed and the
    // status is still 0.
    if (const auto dns = service->find("DNS"); dns != service->end() && dns->is_object())
        if (const auto list = dns->find("ServerAddresses"); list != dns->end() && list->is_array())
            for (const auto& server : *list)
                if (server.is_string()) servers.push_back(server.get<std::string>());
    if (servers.empty()) std::cout << "There aren't any DNS Servers set on " << name << "." << std::endl;
    for (const auto& server : servers) std::cout << server << "\n";
    std::cout.flush();
    return 0;
}

// The hardware port a service's interface is shown under: Wi-Fi hardware is
// called AirPort in the preferences.
std::string hardwarePort(const Json& interface) {
    const auto hardware = interface.find("Hardware");
    if (hardware == interface.end() || !hardware->is_string()) return "";
    const std::string name = hardware->get<std::string>();
    return name == "AirPort" ? "Wi-Fi" : name;
}

// A missing member, one that is not text and an object of the wrong type all give the empty
// string, so callers have one case to test.
std::string textMember(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

bool disabled(const Json& service) {
    return service.contains("__INACTIVE__");
}

constexpr const char* disabledLegend = "An asterisk (*) denotes that a network service is disabled.\n";

// In the order of the preferences, which hold no service order of their own.
int listServiceOrder() {
    const Json preferences = readPreferences();
    std::cout << disabledLegend;
    int number = 0;
    for (const auto& identifier : currentServices(preferences)) {
        const Json& service = preferences.at("NetworkServices").at(identifier);
        const std::string name = textMember(service, "UserDefinedName");
        if (name.empty()) continue;
        const auto found = service.find("Interface");
        const Json interface = found != service.end() && found->is_object() ? *found : Json::object();
        std::cout << "(" << (disabled(service) ? "*" : std::to_string(++number)) << ") " << name << "\n"
                  << "(Hardware Port: " << hardwarePort(interface) << ", Device: " << deviceOf(service) << ")\n\n";
    }
    std::cout.flush();
    return 0;
}

int listAllServices() {
    const Json preferences = readPreferences();
    std::cout << disabledLegend;
    for (const auto& identifier : currentServices(preferences)) {
        const Json& service = preferences.at("NetworkServices").at(identifier);
        if (const std::string name = textMember(service, "UserDefinedName"); !name.empty())
            std::cout << (disabled(service) ? "*" : "") << name << "\n";
    }
    std::cout.flush();
    return 0;
}

int listLocations() {
    for (const auto& location : locations(readPreferences())) std::cout << location.name << "\n";
    std::cout.flush();
    return 0;
}

int printCurrentLocation() {
    if (const auto current = currentLocation(readPreferences())) std::cout << current->name << std::endl;
    return 0;
}

// `what` could not be written, as the platform's Error says.
int writeFailed(const std::string& what, const Error& error) {
    std::cerr << "networksetup: cannot write " << what << " (" << error.text << " " << error.code << ")" << std::endl;
    return 1;
}

std::optional<Location> locationNamed(const Json& preferences, const std::string& name) {
    for (auto& location : locations(preferences))
        if (location.name == name) return location;
    return std::nullopt;
}

int newLocation(const std::string& name, bool populate) {
    const EditLock lock;
    Json preferences = readPreferences();
    if (name.empty() || locationNamed(preferences, name)) return invalidParameters();
    createLocation(preferences, name, populate);
    try {
        writePreferences(preferences);
    } catch (const Error& error) {
        return writeFailed(preferencesFile().string(), error);
    }
    return 0;
}

int switchLocation(const std::string& name) {
    const EditLock lock;
    Json preferences = readPreferences();
    const auto location = locationNamed(preferences, name);
    if (!location) return invalidParameters();
    std::cout << "found it!" << std::endl;
    try {
        switchToLocation(preferences, *location);
    } catch (const Error& error) {
        return writeFailed(preferencesFile().string() + " or " + dynamicStoreFile().string(), error);
    }
    return 0;
}

int setServers(const std::string& name, const std::vector<std::string>& servers) {
    const EditLock lock;
    Json preferences = readPreferences();
    Json* service = serviceNamed(preferences, name);
    if (!service) {
        std::cout << name << " is not a recognized network service." << std::endl;
        return invalidParameters();
    }
    Json& dns = (*service)["DNS"];
    if (!dns.is_object()) dns = Json::object();
    if (servers.size() == 1 && servers.front() == "Empty")
        dns.erase("ServerAddresses");
    else
        dns["ServerAddresses"] = servers;
    if (dns.empty()) service->erase("DNS");
    try {
        writePreferences(preferences);
    } catch (const Error& error) {
        return writeFailed(preferencesFile().string(), error);
    }
    return 0;
}

}  // namespace

int networksetup(const Arguments& arguments) {
    const std::string verb = arguments.empty() ? "" : arguments.front();
    const std::size_t count = arguments.size() - (arguments.empty() ? 0 : 1);
    if (count == 0 && verb == "-listnetworkserviceorder") return listServiceOrder();
    if (count == 0 && verb == "-listallnetworkservices") return listAllServices();
    if (count == 0 && verb == "-listlocations") return listLocations();
    if (count == 0 && verb == "-getcurrentlocation") return printCurrentLocation();
    if (verb == "-createlocation" && (count == 1 || (count == 2 && arguments[2] == "populate")))
        return newLocation(arguments[1], count == 2);
    if (count == 1 && verb == "-switchtolocation") return switchLocation(arguments[1]);

    // The DNS verbs, which the daemon runs, and which crash hooks count.
    const bool get = count == 1 && verb == "-getdnsservers";
    const bool set = count >= 2 && verb == "-setdnsservers";
    if (!get && !set) return invalidParameters();
    const CrashHook hook("networksetup", arguments[0].substr(1));
    if (hook.crashBefore()) return 1;
    const int status =
        get ? getServers(arguments[1]) : setServers(arguments[1], {arguments.begin() + 2, arguments.end()});
    hook.afterActing();
    return status;
}

}  // namespace velmorandi::sim
