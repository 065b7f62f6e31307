#pragma once

// networksetup and the cache flushes over a table of services, for unit
// tests only.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/process/process.hpp"
#include "platform/testing/testing.hpp"

namespace velmorandi::testing {

namespace fs = std::filesystem;
using Servers = std::vector<std::string>;

// Ends a run at a chosen command, as a SIGKILL of the daemon would: nothing
// in the code under test may take it for a failing command.
struct DNSCrash {};

// networksetup, dscacheutil and killall over a table of services and their
// servers, printing what the real tools print.
class FakeTools {
public:
    explicit FakeTools(fs::path journal) : journal(std::move(journal)) {}

    ChildResult operator()(const fs::path& executable, const std::vector<std::string>& arguments) {
        std::string line = executable.filename().string();
        for (const auto& argument : arguments) line += " " + argument;
        calls.push_back(line);
        journalAtCall.push_back(itemExists(journal) ? readFile(journal) : "<absent>");
        const int number = static_cast<int>(calls.size());
        if (crashBefore == number) throw DNSCrash{};
        if (const auto status = failing.find(number); status != failing.end()) return {status->second, "", false};
        for (auto hook = hooksBefore.begin(); hook != hooksBefore.end(); ++hook) {
            if (!line.starts_with(hook->first)) continue;
            const std::function<void()> run = hook->second;
            hooksBefore.erase(hook);
            run();
            break;
        }
        for (auto pick = failingOnce.begin(); pick != failingOnce.end(); ++pick) {
            if (!line.starts_with(pick->first)) continue;
            const int status = pick->second;
            failingOnce.erase(pick);
            return {status, "", false};
        }
        if (const auto canned = answering.find(number); canned != answering.end()) return canned->second;

        ChildResult result = act(executable, arguments);
        if (crashAfter == number) throw DNSCrash{};
        return result;
    }

    fs::path journal;
    std::map<std::string, Servers> services{{"Wi-Fi", {}}, {"Ethernet", {"192.168.1.1"}}};
    std::function<std::string(const Servers&)> reportServers = [](const Servers& servers) {
        std::string text;
        for (const auto& server : servers) text += server + "\n";
        return text;
    };
    std::map<int, int> failing;            // command number (from 1) to exit status
    std::map<int, ChildResult> answering;  // command number to what it reports instead of acting
    // A command picked by what it does rather than by its number: the first
    // from now on whose line ("networksetup -setdnsservers Ethernet") begins
    // with the key fails, once, with the status.
    std::map<std::string, int> failingOnce;
    // Picked the same way: runs once, before the command acts or fails.
    std::map<std::string, std::function<void()>> hooksBefore;
    // When set, -setdnsservers also writes the servers into these network
    // preferences, under "DNS" of the service of that name, as networksetup
    // does.
    std::map<std::string, Json>* preferences = nullptr;
    bool flushesFail = false;
    // Network locations: the services of each location that is not current,
    // by the location's set id. networksetup knows only `services`, the
    // current location's (`currentSet`), as a Mac's does.
    std::map<std::string, std::map<std::string, Servers>> otherLocations;
    std::string currentSet;

    // Makes the location `setID` current: networksetup knows its services
    // from now on and, with preferences, "CurrentSet" names it.
    void switchTo(const std::string& setID) {
        otherLocations[currentSet] = std::move(services);
        services = std::move(otherLocations[setID]);
        otherLocations.erase(setID);
        currentSet = setID;
        if (preferences) (*preferences)["CurrentSet"] = "/Sets/" + setID;
    }

    int crashBefore = 0;
    int crashAfter = 0;
    std::vector<std::string> calls;
    std::vector<std::string> journalAtCall;

private:
    ChildResult act(const fs::path& executable, const std::vector<std::string>& arguments) {
        if (executable != "/usr/sbin/networksetup") {
            if (flushesFail) throw Error("NSCocoaErrorDomain", 4);
            return {0, "", false};
        }
        const std::string& service = arguments.at(1);
        const auto entry = services.find(service);
        if (entry == services.end())
            return {4, service + " is not a recognized network service.\n** Error: The parameters were not valid.\n",
                    false};
        if (arguments.at(0) == "-getdnsservers") {
            if (entry->second.empty()) return {0, "There aren't any DNS Servers set on " + service + ".\n", false};
            return {0, reportServers(entry->second), false};
        }
        Servers servers(arguments.begin() + 2, arguments.end());
        if (servers == Servers{"Empty"}) servers.clear();
        entry->second = servers;
        if (preferences) record(service, servers);
        return {0, "", false};
    }

    // Whether the service is one of the current location's: every service is
    // when the preferences have no locations.
    bool current(const std::string& identifier) const {
        const auto sets = preferences->find("Sets");
        if (sets == preferences->end() || currentSet.empty()) return true;
        const Json& set = sets->second.value(currentSet, Json::object());
        return set.contains("Network") && set["Network"].contains("Service") &&
               set["Network"]["Service"].contains(identifier);
    }

    void record(const std::string& service, const Servers& servers) {
        for (auto& [identifier, entry] : (*preferences)["NetworkServices"].items()) {
            if (!current(identifier) || !entry.is_object() || entry.find("UserDefinedName") == entry.end() ||
                entry["UserDefinedName"] != service)
                continue;
            if (servers.empty())
                entry["DNS"].erase("ServerAddresses");
            else
                entry["DNS"]["ServerAddresses"] = servers;
        }
    }
};

// Adds to the preferences the location `setID` called `name`, holding the
// services given by identifier and name, and makes it current when it is
// the first. `tools` learns their servers, all unset: it knows them when the
// location is current.
inline void addLocation(std::map<std::string, Json>& preferences, FakeTools& tools, const std::string& setID,
                        const std::string& name, const std::map<std::string, std::string>& services) {
    Json& set = preferences["Sets"][setID];
    set["UserDefinedName"] = name;
    set["Network"]["Service"] = Json::object();
    std::map<std::string, Servers> servers;
    for (const auto& [identifier, serviceName] : services) {
        set["Network"]["Service"][identifier] = Json{{"__LINK__", "/NetworkServices/" + identifier}};
        preferences["NetworkServices"][identifier] = Json{{"UserDefinedName", serviceName}};
        servers[serviceName] = {};
    }
    if (tools.currentSet.empty()) {
        tools.currentSet = setID;
        tools.services = std::move(servers);
        preferences["CurrentSet"] = "/Sets/" + setID;
    } else {
        tools.otherLocations[setID] = std::move(servers);
    }
}

}  // namespace velmorandi::testing
