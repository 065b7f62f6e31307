// The requests about a TUN core's takeover: the device that carries it
// (tun-device), and whether the DNS servers are taken over (set-tun-dns).
#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "service/runtime.hpp"

namespace velmorandi {

Json Runtime::handleTunDevice(const Json&, uid_t) {
    return {{"ok", true}, {"device", ownedTunDevice()}};
}

Json Runtime::handleSetTunDNS(const Json& request, uid_t) {
    const Error refused(noCoreOrInvalidSwitch, 3);
    if (!coreRunning()) throw refused;
    const auto enabled = request.find("enabled");
    if (enabled == request.end() || !enabled->is_boolean()) throw refused;
    if (enabled->get<bool>())
        dns.activate();
    else
        dns.restore();
    tunEnabled = enabled->get<bool>();
    dnsMoveOwed = false;
    return {{"ok", true}, {"running", true}};
}

}  // namespace velmorandi
