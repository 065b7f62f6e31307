// TransitionRoutes::tunDevice on netstat's routing tables: the input up to
// its first NUL byte is the IPv4 table, the rest, when there is a NUL, the
// IPv6 table.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/routes/transition_routes.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const auto [ipv4, ipv6] = fuzz::splitAtNul(fuzz::text(data, size));
    std::string device;
    try {
        device = TransitionRoutes::tunDevice(ipv4, ipv6);
    } catch (const Error&) {
        return 0;
    }
    fuzz::check(device.starts_with("utun") && numericText(std::string_view(device).substr(4)),
                "the device found is a utun device");
    return 0;
}
