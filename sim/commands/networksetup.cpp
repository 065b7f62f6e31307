// /usr/sbin/networksetup -getdnsservers / -setdnsservers: the DNS servers of
// a network service, kept in the network preferences as on a Mac;
// -listnetworkserviceorder: the services with their hardware ports and devices.
#include <iostream>

#include "platform/error.hpp"
#include "sim/commands/commands.hpp"
#include "sim/commands/preferences.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {
namespace {

constexpr int invalidStatus = 4;

int invalidParameters() {
    std::cout << "** Error: The parameters were not valid." << std::endl;
    return invalidStatus;
}

int getServers(const std::string& name) {
    Json preferences = readPreferences();
    const Json* service = serviceNamed(preferences, name);
    if (!service) {
        std::cout << name << " is not a recognized network service." << std::endl;
        return invalidParameters();
    }
    std::vector<std::string> servers;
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

std::string textMember(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    const auto member = object.find(key);
    return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

// In the order of the preferences, which hold no service order of their own.
int listServiceOrder() {
    const Json preferences = readPreferences();
    std::cout << "An asterisk (*) denotes that a network service is disabled.\n";
    int number = 0;
    if (const auto services = preferences.find("NetworkServices");
        services != preferences.end() && services->is_object())
        for (const auto& [id, service] : services->items()) {
            const std::string name = textMember(service, "UserDefinedName");
            if (name.empty()) continue;
            const auto found = service.find("Interface");
            const Json interface = found != service.end() && found->is_object() ? *found : Json::object();
            std::cout << "(" << ++number << ") " << name << "\n"
                      << "(Hardware Port: " << hardwarePort(interface)
                      << ", Device: " << textMember(interface, "DeviceName") << ")\n\n";
        }
    std::cout.flush();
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
        std::cerr << "networksetup: cannot write " << preferencesFile().string() << " (" << error.text << " "
                  << error.code << ")" << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int networksetup(const Arguments& arguments) {
    const bool get = arguments.size() == 2 && arguments[0] == "-getdnsservers";
    const bool set = arguments.size() >= 3 && arguments[0] == "-setdnsservers";
    if (arguments.size() == 1 && arguments[0] == "-listnetworkserviceorder") return listServiceOrder();
    if (!get && !set) return invalidParameters();
    const CrashHook hook("networksetup", arguments[0].substr(1));
    if (hook.crashBefore()) return 1;
    const int status =
        get ? getServers(arguments[1]) : setServers(arguments[1], {arguments.begin() + 2, arguments.end()});
    hook.afterActing();
    return status;
}

}  // namespace velmorandi::sim
