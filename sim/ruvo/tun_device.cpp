/*
 * Opens the TUN clone device and binds it to the first utunN name the kernel grants, then brings
 * it up and records its interface index. InstalledRoutes uses that index to point routes at the
 * device and remembers the ones that were added, so that remove() can delete them. A device that
 * cannot be set up throws, while a refused route is only reported.
 */
#include "sim/ruvo/tun_device.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

namespace velmorandi::sim {

TunDevice::TunDevice() : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "/dev/net/tun");
    for (int unit = 0; unit < 256; ++unit) {
        const std::string candidate = "utun" + std::to_string(unit);
        // An existing interface is passed over by name: with utun0 and utun1 present, utun2 is the
        // first one asked for.
        if (::if_nametoindex(candidate.c_str()) != 0) continue;
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, candidate.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd_.get(), TUNSETIFF, &request) == 0) {
            name_ = candidate;
            break;
        }
        // Another core took the name in the meantime.
        if (errno != EBUSY && errno != EEXIST && errno != EINVAL)
            throw std::system_error(errno, std::generic_category(), "TUNSETIFF " + candidate);
    }
    if (name_.empty()) throw std::system_error(ENOSPC, std::generic_category(), "no free utun unit");
    setInterfaceUp(name_);
    index_ = static_cast<int>(::if_nametoindex(name_.c_str()));
}

bool InstalledRoutes::add(const Prefix& prefix, const TunDevice& device, std::optional<std::uint32_t> priority) {
    Route route;
    route.destination = prefix;
    route.interfaceIndex = device.index();
    route.priority = priority;
    try {
        addRoute(route);
    } catch (const std::system_error& error) {
        std::cerr << "ruvo: cannot add route " << addressText(prefix.family, prefix.address) << "/" << prefix.length
                  << " on " << device.name() << ": " << error.code().message() << std::endl;
        return false;
    }
    // Recorded only after addRoute succeeded, so remove() does not delete a route that this object
    // failed to add.
    routes_.push_back(route);
    return true;
}

void InstalledRoutes::remove() {
    // Newest first, and one failed deletion does not stop the others.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        try {
            deleteRoute(*it);
        } catch (const std::system_error&) {
            // Gone already, with its device or by someone else's hand.
        }
    }
    routes_.clear();
}

}  // namespace velmorandi::sim
