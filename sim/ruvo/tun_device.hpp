#pragma once

#include <string>
#include <vector>

#include "platform/files/file_descriptor.hpp"
#include "sim/netlink/routing_table.hpp"

namespace velmorandi::sim {

// A TUN device named utunN, the lowest N free, up while the object lives.
// The kernel removes it, and every route through it, when the descriptor
// closes, so even a killed core leaves nothing behind.
class TunDevice {
public:
    TunDevice();

    const std::string& name() const { return name_; }
    int index() const { return index_; }
    // Where the packets routed into the device are read, one a read(2), and
    // answers written: bare IP packets, without a packet information header.
    int descriptor() const { return fd_.get(); }

private:
    FileDescriptor fd_;
    std::string name_;
    int index_ = 0;
};

// Routes added into TUN devices, deleted again by remove().
class InstalledRoutes {
public:
    // Adds a route for `prefix` into `device`; false (with a message on
    // standard error) when the kernel refuses it.
    bool add(const Prefix& prefix, const TunDevice& device, std::optional<std::uint32_t> priority = std::nullopt);
    void remove();

private:
    std::vector<Route> routes_;
};

}  // namespace velmorandi::sim
