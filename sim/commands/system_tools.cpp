// The small system tools: the resolver cache flushes, which only record that
// they ran, and BSD stat's owner query.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "sim/commands/commands.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {

int dscacheutil(const Arguments& arguments) {
    if (arguments != Arguments{"-flushcache"}) {
        std::cerr << "Usage: dscacheutil -flushcache" << std::endl;
        return 64;
    }
    recordRun({"dscacheutil", "-flushcache"});
    return 0;
}

int killall(const Arguments& arguments) {
    if (arguments == Arguments{"-HUP", "mDNSResponder"}) {
        recordRun({"killall", "-HUP", "mDNSResponder"});
        return 0;
    }
    std::cerr << "No matching processes belonging to you were found" << std::endl;
    return 1;
}

// BSD stat describes a symbolic link itself, not what it points to.
int stat(const Arguments& arguments) {
    if (arguments.size() < 3 || arguments[0] != "-f" || arguments[1] != "%u") {
        std::cerr << "usage: stat -f %u file ..." << std::endl;
        return 1;
    }
    int status = 0;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        struct stat item {};
        if (::lstat(arguments[i].c_str(), &item) != 0) {
            std::cerr << "stat: " << arguments[i] << ": stat: " << std::strerror(errno) << std::endl;
            status = 1;
            continue;
        }
        std::cout << item.st_uid << "\n";
    }
    std::cout.flush();
    return status;
}

}  // namespace velmorandi::sim
