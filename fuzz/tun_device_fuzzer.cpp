// TransitionRoutes::tunDevice on netstat's routing tables: the first of the
// input's fuzz::pieces is the IPv4 table, the second (empty when there is
// none) the IPv6 table. The verdict on the bytes is the verdict on their
// decoding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/routes/transition_routes.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/formats/text.hpp"

namespace {

std::string verdict(std::string_view ipv4, std::string_view ipv6) {
    try {
        return "device " + velmorandi::TransitionRoutes::tunDevice(ipv4, ipv6);
    } catch (const velmorandi::Error& error) {
        return error.text;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const auto tables = fuzz::pieces(data, size);
    const std::string ipv4 = tables.empty() ? "" : tables[0], ipv6 = tables.size() > 1 ? tables[1] : "";
    const std::string found = verdict(ipv4, ipv6);
    // The daemon judges netstat's bytes without decoding them first.
    fuzz::check(found == verdict(decodeUTF8Lossy(ipv4), decodeUTF8Lossy(ipv6)),
                "the bytes are judged as their decoding is");
    if (!found.starts_with("device ")) return 0;
    const std::string_view device = std::string_view(found).substr(7);
    fuzz::check(device.starts_with("utun") && numericText(device.substr(4)), "the device found is a utun device");
    return 0;
}
