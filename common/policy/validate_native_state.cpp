#include "common/policy/validate_native_state.hpp"

#include <string>

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/files/files.hpp"

namespace velmorandi {
namespace {

// Examines the directory and each ancestor below "/" without following a
// final link; components that do not exist yet are no failure.
void refuseLinkedChain(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    for (;;) {
        const auto attributes = attributesOfItem(path);
        if (attributes && attributes->type == FileType::symbolicLink) throw Error(linkedDeviceStateDirectory, 3);
        const auto slash = path.find_last_of('/');
        if (slash == std::string::npos) return;
        path.erase(slash);
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (path.empty()) return;
    }
}

}  // namespace

void validateNativeState(const Json& config, std::string_view expected) {
    const auto proxies = config.find("proxies");
    if (proxies == config.end() || !proxies->is_array()) return;
    for (const auto& proxy : *proxies) {
        if (!proxy.is_object()) continue;
        const auto type = proxy.find("type");
        if (type == proxy.end() || !type->is_string() || *type != "tidewalk") continue;

        const auto settings = proxy.find("tidewalk");
        if (settings == proxy.end() || !settings->is_object()) throw Error(invalidDeviceStateDirectory, 3);
        const auto stateDir = settings->find("state_dir");
        if (stateDir == settings->end() || !stateDir->is_string() ||
            stateDir->get_ref<const std::string&>() != expected)
            throw Error(invalidDeviceStateDirectory, 3);
        refuseLinkedChain(stateDir->get_ref<const std::string&>());
    }
}

}  // namespace velmorandi
