/*
 * Lists, adds and deletes routes of the kernel's main table over rtnetlink, and reads or changes a
 * few interface properties through ioctl. A RouteRequest is built in memory, sent through a
 * NetlinkSocket opened for that one operation, and its reply is read until the acknowledgement or
 * the end of the dump. Replies become Route values in parseRoute, and Route values become
 * attributes in fillRoute. No state outlives a call, and errno values, the kernel's included,
 * surface as std::system_error except where a function returns an empty or zero result.
 */
#include "sim/netlink/routing_table.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/files/file_descriptor.hpp"

namespace velmorandi::sim {
namespace {

std::system_error systemError(int error, const char* what) {
    return std::system_error(error, std::generic_category(), what);
}

// An Address has 16 bytes for both families; IPv4 uses the first four and leaves the others zero.
std::size_t addressSize(int family) {
    return family == AF_INET6 ? 16 : 4;
}

// Pads an IPv4 network written with trailing octets left out ("1.128").
std::string paddedIPv4(std::string_view text) {
    std::string padded(text);
    const auto dots = std::count(padded.begin(), padded.end(), '.');
    for (auto i = dots; i < 3; ++i) padded += ".0";
    return padded;
}

// One request at a time: send() stamps a new sequence number and receive() accepts only messages
// bearing it, so each send() must be followed by a receive() that runs to the end.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (!fd_) throw systemError(errno, "netlink socket");
        // nl_pid stays 0, which lets the kernel choose this socket's port ID; in send() the same 0
        // addresses the kernel itself.
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw systemError(errno, "netlink bind");
    }

    void send(nlmsghdr* message) {
        message->nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_.get(), message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
            0)
            throw systemError(errno, "netlink send");
    }

    // Calls `each` for every message of the reply to the last request until
    // its end: the acknowledgement, or the end of a dump.
    template <typename Each>
    void receive(Each each) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t count = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throw systemError(errno, "netlink receive");
            // The messages of one read, as NLMSG_OK and NLMSG_NEXT walk them,
            // without their mix of signed and unsigned lengths.
            const auto size = static_cast<std::size_t>(count);
            for (std::size_t offset = 0; size - offset >= sizeof(nlmsghdr);) {
                auto* message = reinterpret_cast<nlmsghdr*>(buffer.data() + offset);
                // A length shorter than a header would stall or misread the walk, and one beyond
                // the bytes received would read past them; either way the rest of this read is
                // dropped.
                if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - offset) break;
                // The last message may lack its padding: 30 bytes align to 32, two more than were
                // received. The minimum keeps offset at or below size, so the unsigned size -
                // offset cannot wrap.
                offset += std::min<std::size_t>(NLMSG_ALIGN(message->nlmsg_len), size - offset);
                if (message->nlmsg_seq != sequence_) continue;
                if (message->nlmsg_type == NLMSG_DONE) return;
                // An acknowledgement is an NLMSG_ERROR with error 0. A failure carries the negated
                // errno, so -17 is thrown as 17, EEXIST.
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    if (error->error != 0) throw systemError(-error->error, "netlink request");
                    return;
                }
                each(message);
            }
        }
    }

private:
    FileDescriptor fd_;
    std::uint32_t sequence_ = 0;
};

// The message as it goes on the wire: send() passes nlmsg_len bytes starting at header, so the
// three fields must stay in this order and contiguous. The header's 16 bytes and the rtmsg's 12
// put the first attribute at offset 28, where attributes begins.
struct RouteRequest {
    explicit RouteRequest(int type, int flags, int family) {
        header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        header.nlmsg_type = static_cast<std::uint16_t>(type);
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        message.rtm_family = static_cast<unsigned char>(family);
        message.rtm_table = RT_TABLE_MAIN;
    }

    // Appends one attribute at the aligned end and moves nlmsg_len past it: an IPv4 destination
    // takes 4 + 4 bytes, 28 to 36. There is no bounds check; the most fillRoute adds is 20 + 8 +
    // 20 + 8 = 56 bytes of the 256.
    void add(int type, const void* data, std::size_t size) {
        auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + NLMSG_ALIGN(header.nlmsg_len));
        attribute->rta_type = static_cast<unsigned short>(type);
        attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(attribute), data, size);
        header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    }

    nlmsghdr header{};
    rtmsg message{};
    char attributes[256]{};
};

RouteKind kindOf(unsigned char type) {
    switch (type) {
        case RTN_UNICAST:
            return RouteKind::unicast;
        case RTN_BLACKHOLE:
            return RouteKind::blackhole;
        case RTN_UNREACHABLE:
        case RTN_PROHIBIT:
            return RouteKind::reject;
        default:
            return RouteKind::other;
    }
}

unsigned char typeOf(RouteKind kind) {
    switch (kind) {
        case RouteKind::blackhole:
            return RTN_BLACKHOLE;
        case RouteKind::reject:
            return RTN_UNREACHABLE;
        default:
            return RTN_UNICAST;
    }
}

// Returns nothing for messages that are not routes of this family, for cloned cache entries and
// for routes of other tables. A default route comes without RTA_DST, so its address stays zero
// with length 0.
std::optional<Route> parseRoute(const nlmsghdr* message, int family) {
    if (message->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
    const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (header->rtm_family != family || (header->rtm_flags & RTM_F_CLONED) != 0) return std::nullopt;

    Route route;
    route.destination.family = family;
    route.destination.length = header->rtm_dst_len;
    route.kind = kindOf(header->rtm_type);
    route.protocol = header->rtm_protocol;
    route.linkDown = (header->rtm_flags & (RTNH_F_LINKDOWN | RTNH_F_DEAD)) != 0;
    // The header's field has 8 bits, so a table ID above 255 arrives only in RTA_TABLE. That is
    // why the table is tested after all attributes have been read.
    std::uint32_t table = header->rtm_table;

    const std::size_t size = addressSize(family);
    int length = static_cast<int>(RTM_PAYLOAD(message));
    for (auto* attribute = RTM_RTA(header); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const auto payload = RTA_PAYLOAD(attribute);
        switch (attribute->rta_type) {
            case RTA_TABLE:
                if (payload >= 4) std::memcpy(&table, RTA_DATA(attribute), 4);
                break;
            case RTA_DST:
                if (payload >= size) std::memcpy(route.destination.address.data(), RTA_DATA(attribute), size);
                break;
            case RTA_GATEWAY:
                if (payload >= size) {
                    route.gateway.emplace();
                    std::memcpy(route.gateway->data(), RTA_DATA(attribute), size);
                }
                break;
            case RTA_OIF:
                if (payload >= 4) std::memcpy(&route.interfaceIndex, RTA_DATA(attribute), 4);
                break;
            case RTA_PRIORITY:
                if (payload >= 4) {
                    std::uint32_t priority = 0;
                    std::memcpy(&priority, RTA_DATA(attribute), 4);
                    route.priority = priority;
                }
                break;
            case RTA_MULTIPATH:
                // Only the first next hop is shown.
                if (payload >= sizeof(rtnexthop) && route.interfaceIndex == 0) {
                    const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
                    route.interfaceIndex = hop->rtnh_ifindex;
                }
                break;
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN) return std::nullopt;
    return route;
}

void fillRoute(RouteRequest& request, const Route& route) {
    const int family = route.destination.family;
    request.message.rtm_dst_len = static_cast<unsigned char>(route.destination.length);
    request.message.rtm_type = typeOf(route.kind);
    request.add(RTA_DST, route.destination.address.data(), addressSize(family));
    if (route.priority) request.add(RTA_PRIORITY, &*route.priority, sizeof *route.priority);
    // Blackhole and reject routes send nothing anywhere, so a gateway or interface set in the
    // Route is ignored for them.
    if (route.kind != RouteKind::unicast) return;
    if (route.gateway) request.add(RTA_GATEWAY, route.gateway->data(), addressSize(family));
    if (route.interfaceIndex != 0) request.add(RTA_OIF, &route.interfaceIndex, sizeof route.interfaceIndex);
}

// The message must carry NLM_F_ACK: without it the kernel answers a successful change with
// nothing, and receive() would wait forever.
void request(RouteRequest& request) {
    NetlinkSocket socket;
    socket.send(&request.header);
    socket.receive([](const nlmsghdr*) {});
}

// The socket is only a handle for the interface ioctls; it is neither bound nor connected.
FileDescriptor interfaceSocket() {
    FileDescriptor fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) throw systemError(errno, "socket");
    return fd;
}

ifreq interfaceRequest(std::string_view name) {
    ifreq request{};
    // The name must leave room for the terminating zero, which the zeroed struct supplies: at most
    // 15 characters in the 16-byte field.
    if (name.size() >= sizeof request.ifr_name) throw systemError(ENAMETOOLONG, "interface name");
    std::memcpy(request.ifr_name, name.data(), name.size());
    return request;
}

}  // namespace

std::optional<Prefix> parsePrefix(std::string_view text, int family) {
    Prefix prefix;
    prefix.family = family;
    if (text == "default") return prefix;

    const auto slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    std::optional<int> length;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        // Three digits at most keep std::stoi from overflowing; a value such as 999 is turned down
        // by the maxLength() check below.
        if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
            return std::nullopt;
        length = std::stoi(std::string(digits));
    }
    const std::string written = family == AF_INET && length ? paddedIPv4(address) : std::string(address);
    if (::inet_pton(family, written.c_str(), prefix.address.data()) != 1) return std::nullopt;
    prefix.length = length.value_or(prefix.maxLength());
    if (prefix.length > prefix.maxLength()) return std::nullopt;

    const Address mask = maskOf(family, prefix.length);
    for (std::size_t i = 0; i < prefix.address.size(); ++i) prefix.address[i] &= mask[i];
    return prefix;
}

std::string addressText(int family, const Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, address.data(), text, sizeof text);
    return text;
}

Address maskOf(int family, int length) {
    Address mask{};
    const int bits = std::clamp(length, 0, family == AF_INET6 ? 128 : 32);
    // Sets bits from the top of each byte: length 9 fills byte 0 and sets 0x80 in byte 1, giving
    // 255.128.0.0.
    for (int i = 0; i < bits; ++i) mask[static_cast<std::size_t>(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
    return mask;
}

std::vector<Route> mainTableRoutes(int family) {
    RouteRequest dump(RTM_GETROUTE, NLM_F_DUMP, family);
    // Replaces the constructor's main table with no table in particular; parseRoute picks out the
    // main table's routes from the reply. A dump ends with NLMSG_DONE, so it needs no NLM_F_ACK.
    dump.message.rtm_table = RT_TABLE_UNSPEC;
    NetlinkSocket socket;
    socket.send(&dump.header);
    std::vector<Route> routes;
    socket.receive([&](const nlmsghdr* message) {
        if (auto route = parseRoute(message, family)) routes.push_back(std::move(*route));
    });
    return routes;
}

void addRoute(const Route& route) {
    // NLM_F_EXCL makes the kernel refuse an existing route with EEXIST instead of accepting or
    // replacing it.
    RouteRequest add(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, route.destination.family);
    add.message.rtm_protocol = route.protocol;
    // A route straight into an IPv4 interface reaches only its link.
    const bool onLink = route.kind == RouteKind::unicast && !route.gateway && route.destination.family == AF_INET;
    add.message.rtm_scope = onLink ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fillRoute(add, route);
    request(add);
}

void deleteRoute(const Route& route) {
    RouteRequest remove(RTM_DELROUTE, NLM_F_ACK, route.destination.family);
    // As a wildcard in an IPv4 deletion, this scope matches a route whether addRoute gave it link
    // or universe scope. The protocol likewise stays 0, so it does not narrow the match.
    remove.message.rtm_scope = RT_SCOPE_NOWHERE;
    fillRoute(remove, route);
    request(remove);
}

std::string interfaceName(int index) {
    char name[IF_NAMESIZE] = {};
    // Index 0 is a Route without an interface, and a negative one would turn into a huge unsigned
    // number; both give "".
    if (index <= 0 || ::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return {};
    return name;
}

int interfaceMTU(std::string_view name) {
    const FileDescriptor fd = interfaceSocket();
    ifreq request = interfaceRequest(name);
    // An interface that cannot be queried gives 0, whereas a name that is too long or a failure to
    // open the socket throws.
    if (::ioctl(fd.get(), SIOCGIFMTU, &request) != 0) return 0;
    return request.ifr_mtu;
}

void setInterfaceUp(std::string_view name) {
    const FileDescriptor fd = interfaceSocket();
    ifreq request = interfaceRequest(name);
    // SIOCSIFFLAGS writes the whole set of flags, so the current ones are read first; otherwise
    // setting IFF_UP would clear the others.
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) throw systemError(errno, "SIOCGIFFLAGS");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) throw systemError(errno, "SIOCSIFFLAGS");
}

}  // namespace velmorandi::sim
