/*
 * Decides whether a configuration may run and hands back the parsed object with one member
 * replaced. The text is parsed once; a recursive walk then looks for forbidden members through
 * nested objects and arrays, with a shared key path that grows and shrinks as it descends and
 * supplies the place named in a refusal. After the walk come the rules on the controller and the
 * TUN switch, which start from the root. The first rule broken throws, so the order of the steps
 * decides which error is reported.
 */
#include "common/policy/validate_config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/policy/inline_rule_providers.hpp"
#include "platform/error_texts.hpp"

namespace velmorandi {
namespace {

constexpr std::array<std::string_view, 1> supportedEngines{"ruvo"};

// "rule-providers" takes effect only below the top level, since scanMembers handles the top-level
// one before it asks this list.
constexpr std::array<std::string_view, 23> refusedKeys{
    "script",
    "external-ui-url",
    "external-controller-unix",
    "external-controller-pipe",
    "proxy-providers",
    "rule-providers",
    "certificate-path",
    "private-key-path",
    "cache_file",
    "external_ui_download_url",
    "geoip",
    "geosite",
    "mmdb",
    "hosts-file",
    "log-output",
    "output",
    "execute",
    "command",
    "working-directory",
    "include",
    "include-path",
    "rules-path",
    "ca_path",
};

constexpr std::size_t maxRequestPaths = 16;
constexpr std::size_t maxRequestPathBytes = 4096;

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The keys joined with "."; an empty key is a key, and takes its place.
std::string dotted(const std::vector<std::string>& path) {
    std::string text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Testing `i` and not the text keeps empty keys visible: {"", "script"} gives ".script".
        if (i > 0) text += '.';
        text += path[i];
    }
    return text;
}

Error refusal(const TextPattern& refused, const std::vector<std::string>& path) {
    return Error(refused.filled(dotted(path)), 2);
}

// False also when the member is missing or is not a string, so get_ref is reached only for text.
bool stringEquals(const Json& object, std::string_view key, std::string_view expected) {
    const auto member = object.find(key);
    return member != object.end() && member->is_string() && member->get_ref<const std::string&>() == expected;
}

// A "path" member is a network request path under request options, or under
// a transport of a type that makes a request.
bool networkRequestPath(const Json& object, std::string_view parentKey) {
    if (parentKey == "ws-opts" || parentKey == "http-opts") return true;
    return parentKey == "transport" && (stringEquals(object, "type", "ws") || stringEquals(object, "type", "http"));
}

bool validRequestPath(const Json& entry) {
    const auto& text = entry.get_ref<const std::string&>();
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character.
    return text.starts_with('/') && text.size() <= maxRequestPathBytes &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

void checkRequestPaths(const Json& value, std::string_view parentKey, const std::vector<std::string>& path) {
    const bool single = value.is_string();
    // An empty array passes all_of and is turned away later by the count, which must be 1 to 16.
    const bool list = parentKey == "http-opts" && value.is_array() &&
                      std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_string(); });
    if (!single && !list) throw refusal(invalidRequestPath, path);
    const std::size_t count = single ? 1 : value.size();
    const bool valid = single ? validRequestPath(value) : std::all_of(value.begin(), value.end(), validRequestPath);
    if (count < 1 || count > maxRequestPaths || !valid) throw refusal(invalidRequestPath, path);
}

void scanMembers(const Json& object, std::vector<std::string>& path) {
    // Arrays add no key, so this meets an object directly under route.rule_set as well as each
    // object in a list there.
    if (path.size() == 2 && path[0] == "route" && path[1] == "rule_set" && !stringEquals(object, "type", "inline"))
        throw Error(onlyInlineRuleSets, 2);

    const bool topLevel = path.empty();
    for (const auto& [key, member] : object.get_ref<const Json::object_t&>()) {
        // Each key is pushed for the member's checks and popped after them. A throw leaves it on
        // `path`, which validateConfig then discards.
        path.push_back(key);
        // Top-level providers are judged whole by inlineRuleProviders and not walked, so the key
        // is popped here before the next member.
        if (key == "rule-providers" && topLevel) {
            if (!inlineRuleProviders(member)) throw refusal(onlyInlineRules, path);
            path.pop_back();
            continue;
        }
        // read before the walk below grows path
        const std::string_view parentKey = topLevel ? std::string_view() : std::string_view(path[path.size() - 2]);
        // `object` is passed because a transport counts only by its "type", which may stand before
        // or after "path".
        const bool requestPath = key == "path" && networkRequestPath(object, parentKey);
        if (key == "path" && !requestPath) throw refusal(noFilesOrScripts, path);
        if ((key == "external-ui" || key == "external_ui") &&
            !(member.is_string() && member.get_ref<const std::string&>().empty()))
            throw refusal(noFilesOrScripts, path);
        if (among(refusedKeys, key)) throw refusal(noFilesOrScripts, path);
        if (requestPath) checkRequestPaths(member, parentKey, path);
        scan(member, path);
        path.pop_back();
    }
}

// A decimal unsigned 16-bit number, with an optional leading "+".
std::optional<std::uint16_t> port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "65536" does not fit 16 bits and gives an error here, while "0" passes and is left to the
    // caller.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// True for empty text too; the caller demands 64 characters.
bool hexadecimal(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool authenticatedLoopbackController(const Json& root) {
    constexpr std::string_view loopback = "127.0.0.1:";
    const auto controller = root.find("external-controller");
    const auto secret = root.find("secret");
    if (controller == root.end() || !controller->is_string()) return false;
    if (secret == root.end() || !secret->is_string()) return false;
    const std::string_view address = controller->get_ref<const std::string&>();
    if (!address.starts_with(loopback)) return false;
    const auto number = port(address.substr(loopback.size()));
    const std::string_view key = secret->get_ref<const std::string&>();
    return number && *number != 0 && key.size() == 64 && hexadecimal(key);
}

bool wholePort(const Json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above the signed range converts to a negative number and so fails the
        // lower bound.
        const auto number = value.get<std::int64_t>();
        return number >= 1 && number <= 65535;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 7890.0 equals its truncation and passes; 7890.5 does not.
        return number == std::trunc(number) && number >= 1 && number <= 65535;
    }
    return false;
}

bool loopbackMixedListener(const Json& root) {
    const auto mixedPort = root.find("mixed-port");
    const auto allowLAN = root.find("allow-lan");
    return mixedPort != root.end() && wholePort(*mixedPort) && stringEquals(root, "bind-address", "127.0.0.1") &&
           allowLAN != root.end() && allowLAN->is_boolean() && !allowLAN->get<bool>();
}

void checkTUNSwitch(const Json& root) {
    const auto tun = root.find("tun");
    if (tun == root.end() || !tun->is_object()) throw Error(missingTunSwitch, 4);
    const auto enable = tun->find("enable");
    if (enable == tun->end() || !enable->is_boolean()) throw Error(missingTunSwitch, 4);
    // With TUN on, the listener members are not looked at.
    if (!enable->get<bool>() && !loopbackMixedListener(root)) throw Error(noLoopbackMixedListener, 4);
}

}  // namespace

void scan(const Json& value, std::vector<std::string>& path) {
    if (value.is_object()) {
        scanMembers(value, path);
    } else if (value.is_array()) {
        for (const auto& element : value) scan(element, path);
    }
}

Json validateConfig(std::string_view data, std::string_view engine) {
    // Size and engine come first, so oversized text is not parsed.
    if (data.size() > maxConfigBytes || !among(supportedEngines, engine)) throw Error(invalidConfiguration, 1);
    Json root = readJSON(data);
    if (!root.is_object()) throw Error(invalidConfiguration, 1);

    std::vector<std::string> path;
    scan(root, path);

    if (!authenticatedLoopbackController(root)) throw Error(unauthenticatedController, 3);
    checkTUNSwitch(root);

    // The walk has already been through the old "profile", so a forbidden member in it is refused
    // and not just overwritten.
    root["profile"] = Json{{"store-selected", false}, {"store-fake-ip", false}};
    return root;
}

}  // namespace velmorandi
