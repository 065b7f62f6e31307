// /usr/sbin/scutil: reads the dynamic store. Of its commands, read from
// standard input one a line, it knows `show KEY` (the value printed as scutil
// prints it, or "  No such key") and `quit`; any other line is passed over.
#include <iostream>
#include <string>

#include "sim/commands/commands.hpp"
#include "sim/commands/preferences.hpp"

namespace velmorandi::sim {
namespace {

void print(const Json& value, int depth);

void printMembers(const Json& value, int depth) {
    const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            std::cout << indent << key << " : ";
            print(member, depth + 1);
        }
    } else {
        for (std::size_t i = 0; i < value.size(); ++i) {
            std::cout << indent << i << " : ";
            print(value[i], depth + 1);
        }
    }
}

void print(const Json& value, int depth) {
    if (value.is_object() || value.is_array()) {
        std::cout << (value.is_object() ? "<dictionary> {" : "<array> {") << "\n";
        printMembers(value, depth);
        std::cout << std::string(static_cast<std::size_t>(depth) * 2, ' ') << "}\n";
    } else if (value.is_string()) {
        std::cout << value.get<std::string>() << "\n";
    } else if (value.is_boolean()) {
        std::cout << (value.get<bool>() ? "TRUE" : "FALSE") << "\n";
    } else {
        std::cout << value.dump() << "\n";
    }
}

}  // namespace

int scutil(const Arguments& arguments) {
    if (!arguments.empty()) {
        std::cerr << "usage: scutil, with show KEY on standard input" << std::endl;
        return 64;
    }
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "quit") break;
        if (!line.starts_with("show ")) continue;
        const Json store = readDynamicStore();
        const auto found = store.find(line.substr(5));
        if (found == store.end())
            std::cout << "  No such key\n";
        else
            print(*found, 0);
    }
    std::cout.flush();
    return 0;
}

}  // namespace velmorandi::sim
