// The stand-in system commands of the simulated Mac, one program that acts
// as the command it was started as (route, netstat, networksetup,
// dscacheutil, killall, codesign, stat, scutil, scselect, sim-network), or as
// `sim-commands NAME ARGS...`.
#include <chrono>
#include <iostream>
#include <map>
#include <string>

#include "sim/commands/commands.hpp"
#include "sim/commands/world.hpp"

int main(int argc, char** argv) {
    using namespace velmorandi::sim;
    const std::map<std::string, int (*)(const Arguments&)> commands{
        {"route", route},
        {"netstat", netstat},
        {"networksetup", networksetup},
        {"dscacheutil", dscacheutil},
        {"killall", killall},
        {"codesign", codesign},
        {"stat", stat},
        {"scutil", scutil},
        {"scselect", scselect},
        {"sim-network", simNetwork},
    };
    std::string name = argc > 0 ? argv[0] : "";
    name = name.substr(name.find_last_of('/') + 1);
    Arguments arguments(argv + std::min(argc, 1), argv + argc);
    if (!commands.contains(name) && !arguments.empty()) {
        name = arguments.front();
        arguments.erase(arguments.begin());
    }
    const auto command = commands.find(name);
    if (command == commands.end()) {
        std::cerr << "usage: sim-commands route|netstat|networksetup|dscacheutil|killall|codesign|stat|scutil|"
                     "scselect|sim-network ARGS..."
                  << std::endl;
        return 64;
    }
    const auto began = std::chrono::system_clock::now();
    const int status = command->second(arguments);
    traceRun(name, arguments, began, status);
    return status;
}
