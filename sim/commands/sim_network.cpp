// /usr/local/sbin/sim-network: what the system itself changes when the Mac
// moves to another network, for the tests of the simulated Mac.
//
//   sim-network primary NAME     the service NAME becomes primary: the dynamic
//                                store's "State:/Network/Global/IPv4" gets its
//                                identifier as "PrimaryService" (and its
//                                device as "PrimaryInterface")
//   sim-network rename OLD NEW   the service OLD is called NEW from now on
//   sim-network remove NAME      the service NAME leaves the preferences; the
//                                dynamic store is left as it is
//   sim-network swap A B         the services A and B trade names in one write
//   sim-network add NAME DEVICE  a new service NAME on the device DEVICE, with
//                                an identifier of its own and no DNS servers
//
// Root only. Each verb replaces one file atomically. NAME is a service of the
// current location, as for networksetup (a new one joins it); an unknown
// service is refused as networksetup refuses it, with exit status 4.
#include <sysexits.h>
#include <unistd.h>

#include <iostream>

#include "platform/error.hpp"
#include "sim/commands/commands.hpp"
#include "sim/commands/locations.hpp"
#include "sim/commands/preferences.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {
namespace {

constexpr int unknownServiceStatus = 4;

int simNetworkUsage() {
    std::cerr << "usage: sim-network primary NAME | rename OLD NEW | remove NAME | swap A B | add NAME DEVICE"
              << std::endl;
    return EX_USAGE;
}

int unknownService(const std::string& name) {
    std::cout << name << " is not a recognized network service." << std::endl;
    return unknownServiceStatus;
}

int cannotWrite(const std::string& what, const Error& error) {
    std::cerr << "sim-network: cannot write " << what << " (" << error.text << " " << error.code << ")" << std::endl;
    return 1;
}

int makePrimary(const std::string& name) {
    const EditLock lock;
    Json preferences = readPreferences();
    std::string identifier;
    const Json* service = serviceNamed(preferences, name, &identifier);
    if (!service) return unknownService(name);

    Json store = readDynamicStore();
    Json& state = store[globalIPv4Key];
    if (!state.is_object()) state = Json::object();
    state["PrimaryService"] = identifier;
    if (const std::string device = deviceOf(*service); !device.empty()) state["PrimaryInterface"] = device;
    try {
        writeDynamicStore(store);
    } catch (const Error& error) {
        return cannotWrite(dynamicStoreFile().string(), error);
    }
    return 0;
}

int rename(const std::string& from, const std::string& to) {
    if (to.empty()) return simNetworkUsage();
    const EditLock lock;
    Json preferences = readPreferences();
    Json* service = serviceNamed(preferences, from);
    if (!service) return unknownService(from);
    if (from == to) return 0;
    if (serviceNamed(preferences, to)) {
        std::cerr << "sim-network: a service named " << to << " exists already" << std::endl;
        return 1;
    }
    (*service)["UserDefinedName"] = to;
    try {
        writePreferences(preferences);
    } catch (const Error& error) {
        return cannotWrite(preferencesFile().string(), error);
    }
    return 0;
}

int remove(const std::string& name) {
    const EditLock lock;
    Json preferences = readPreferences();
    std::string identifier;
    if (!serviceNamed(preferences, name, &identifier)) return unknownService(name);
    removeService(preferences, identifier);
    try {
        writePreferences(preferences);
    } catch (const Error& error) {
        return cannotWrite(preferencesFile().string(), error);
    }
    return 0;
}

int swap(const std::string& first, const std::string& second) {
    const EditLock lock;
    Json preferences = readPreferences();
    Json* one = serviceNamed(preferences, first);
    if (!one) return unknownService(first);
    Json* other = serviceNamed(preferences, second);
    if (!other) return unknownService(second);
    (*one)["UserDefinedName"] = second;
    (*other)["UserDefinedName"] = first;
    try {
        writePreferences(preferences);
    } catch (const Error& error) {
        return cannotWrite(preferencesFile().string(), error);
    }
    return 0;
}

int add(const std::string& name, const std::string& device) {
    if (name.empty() || device.empty()) return simNetworkUsage();
    const EditLock lock;
    Json preferences = readPreferences();
    if (serviceNamed(preferences, name)) {
        std::cerr << "sim-network: a service named " << name << " exists already" << std::endl;
        return 1;
    }
    const std::string identifier =
        addService(preferences, {{"Interface", {{"DeviceName", device}}}, {"UserDefinedName", name}});
    try {
        writePreferences(preferences);
    } catch (const Error& error) {
        return cannotWrite(preferencesFile().string(), error);
    }
    std::cout << identifier << std::endl;
    return 0;
}

}  // namespace

int simNetwork(const Arguments& arguments) {
    if (::geteuid() != 0) {
        std::cerr << "sim-network: must be root to change the network" << std::endl;
        return EX_NOPERM;
    }
    const std::string verb = arguments.empty() ? "" : arguments.front();
    if (verb == "primary" && arguments.size() == 2) return makePrimary(arguments[1]);
    if (verb == "rename" && arguments.size() == 3) return rename(arguments[1], arguments[2]);
    if (verb == "remove" && arguments.size() == 2) return remove(arguments[1]);
    if (verb == "swap" && arguments.size() == 3) return swap(arguments[1], arguments[2]);
    if (verb == "add" && arguments.size() == 3) return add(arguments[1], arguments[2]);
    return simNetworkUsage();
}

}  // namespace velmorandi::sim
