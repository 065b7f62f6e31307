#include <utility>

#include "platform/error_texts.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

std::string Runtime::netstatTable(std::string_view family) {
    ChildResult result = seams.netstat({"-rn", "-f", std::string(family)});
    if (result.status != 0 || result.outputExceeded) throw Error(takeoverUnverifiable, 1);
    // Not decoded: the verdict rests on ASCII bytes alone, which decoding
    // keeps as they are, and a device name it accepts is valid UTF-8 already.
    return std::move(result.output);
}

std::string Runtime::ownedTunDevice() {
    return verifiedTakeover().device;
}

Runtime::Takeover Runtime::verifiedTakeover() {
    if (!process || !process->running() || !tunEnabled) throw Error(coreNotRunning, 1);
    const std::string ipv4 = netstatTable("inet");
    std::optional<std::string> ipv6text;
    if (tunIPv6) ipv6text = netstatTable("inet6");
    const auto ipv6 = ipv6text ? std::optional<std::string_view>(*ipv6text) : std::nullopt;
    std::string device = TransitionRoutes::tunDevice(ipv4, ipv6);
    return {.device = std::move(device), .blackholesShown = TransitionRoutes::blackholesShown(ipv4, ipv6)};
}

}  // namespace velmorandi
