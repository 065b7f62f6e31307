// TransitionRoutes::tunDevice and ::blackholesShown on netstat's routing
// tables: the first of the input's fuzz::pieces is the IPv4 table, the second
// (empty when there is none) the IPv6 table. The verdict on the bytes is the
// verdict on their decoding, and only protection prefixes are ever shown, an
// IPv6 one only from the IPv6 table.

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
    const auto shown = TransitionRoutes::blackholesShown(ipv4, ipv6);
    fuzz::check(shown == TransitionRoutes::blackholesShown(decodeUTF8Lossy(ipv4), decodeUTF8Lossy(ipv6)),
                "the blackholes are read from the bytes as from their decoding");
    for (const auto& prefix : shown)
        fuzz::check(prefix == "0.0.0.0/1" || prefix == "128.0.0.0/1" || prefix == "::/1" || prefix == "8000::/1",
                    "only a protection prefix is shown");
    fuzz::check(!TransitionRoutes::blackholesShown(ipv4, std::nullopt).contains("::/1") &&
                    !TransitionRoutes::blackholesShown(ipv4, std::nullopt).contains("8000::/1"),
                "no IPv6 prefix is shown without the IPv6 table");
    const std::string found = verdict(ipv4, ipv6);
    // The daemon judges netstat's bytes without decoding them first.
    fuzz::check(found == verdict(decodeUTF8Lossy(ipv4), decodeUTF8Lossy(ipv6)),
                "the bytes are judged as their decoding is");
    if (!found.starts_with("device ")) return 0;
    const std::string_view device = std::string_view(found).substr(7);
    fuzz::check(device.starts_with("utun") && numericText(device.substr(4)), "the device found is a utun device");
    return 0;
}
