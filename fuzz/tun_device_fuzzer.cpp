// TransitionRoutes::tunDevice on netstat's routing tables: the first of the
// input's fuzz::pieces is the IPv4 table, the second (empty when there is
// none) the IPv6 table.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/routes/transition_routes.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const auto tables = fuzz::pieces(data, size);
    const std::string ipv4 = tables.empty() ? "" : tables[0], ipv6 = tables.size() > 1 ? tables[1] : "";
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
