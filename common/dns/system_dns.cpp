#include "common/dns/system_dns.hpp"

#include "common/dns/dns_recovery.hpp"
#include "common/identities.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"
#include "platform/limits.hpp"
#include "platform/system_configuration.hpp"
#include "platform/text.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view networksetup = "/usr/sbin/networksetup";
constexpr std::string_view configurationFailed = "系统 DNS 配置失败";
constexpr std::string_view configurationIneffective = "系统 DNS 配置未生效";
constexpr std::string_view noPrimaryService = "无法确定当前网络的 DNS 服务";

const std::vector<std::string> takeover(takeoverServers.begin(), takeoverServers.end());

bool address(const std::string& line) {
    return ipv4Address(line) || ipv6Address(line);
}

std::string memberText(const std::optional<Json>& dictionary, std::string_view key) {
    if (!dictionary || !dictionary->is_object()) throw Error(std::string(noPrimaryService), 1);
    const auto member = dictionary->find(key);
    if (member == dictionary->end() || !member->is_string()) throw Error(std::string(noPrimaryService), 1);
    return member->get<std::string>();
}

ChildResult launchProgram(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    return runChild(executable, arguments, {.input = ChildInput::nullDevice, .output = ChildOutput::joined});
}

}  // namespace

std::vector<std::string> dnsServerLines(std::string_view output) {
    std::vector<std::string> servers;
    std::string line;
    while (!output.empty()) {
        if (const std::size_t length = newlineLength(output)) {
            if (address(line)) servers.push_back(line);
            line.clear();
            output.remove_prefix(length);
        } else {
            line += output.front();
            output.remove_prefix(1);
        }
    }
    if (address(line)) servers.push_back(line);
    return servers;
}

SystemDNS::SystemDNS()
    : SystemDNS(
          serviceStateDirectory() / "dns-recovery.json", launchProgram,
          [](std::string_view key) { return DynamicStore(dnsClientName).copyValue(key); },
          [](std::string_view key) { return Preferences(dnsClientName).getValue(key); }) {}

SystemDNS::SystemDNS(std::filesystem::path journal, Launch launch, Lookup dynamicStoreValue, Lookup preferencesValue)
    : journal(std::move(journal)),
      launch(std::move(launch)),
      dynamicStoreValue(std::move(dynamicStoreValue)),
      preferencesValue(std::move(preferencesValue)) {}

std::string SystemDNS::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const {
    const ChildResult result = launch(executable, arguments);
    if (result.status != 0) throw Error(std::string(configurationFailed), result.status);
    return decodeUTF8Lossy(result.output);
}

std::vector<std::string> SystemDNS::addresses(const std::string& service) const {
    return dnsServerLines(run(networksetup, {"-getdnsservers", service}));
}

void SystemDNS::set(const std::string& service, const std::vector<std::string>& servers) const {
    std::vector<std::string> arguments{"-setdnsservers", service};
    if (servers.empty()) arguments.push_back("Empty");
    arguments.insert(arguments.end(), servers.begin(), servers.end());
    run(networksetup, arguments);
    if (addresses(service) != servers) throw Error(std::string(configurationIneffective), 1);
    // The caches refill by themselves; a flush that fails changes nothing.
    try {
        run("/usr/bin/dscacheutil", {"-flushcache"});
    } catch (const Error&) {
    }
    try {
        run("/usr/bin/killall", {"-HUP", "mDNSResponder"});
    } catch (const Error&) {
    }
}

std::string SystemDNS::primaryServiceName() const {
    const std::string identifier = memberText(dynamicStoreValue("State:/Network/Global/IPv4"), "PrimaryService");
    const std::optional<Json> services = preferencesValue("NetworkServices");
    if (!services || !services->is_object()) throw Error(std::string(noPrimaryService), 1);
    const auto entry = services->find(identifier);
    if (entry == services->end()) throw Error(std::string(noPrimaryService), 1);
    return memberText(*entry, "UserDefinedName");
}

void SystemDNS::activate() {
    restore();
    const std::string service = primaryServiceName();
    const std::vector<std::string> original = addresses(service);

    createDirectories(journal.parent_path(), 0700);
    replaceFileAtomically(journal, encode(DNSRecovery{service, original, takeover}));
    setPermissions(journal, 0600);

    try {
        set(service, takeover);
    } catch (const Error&) {
        try {
            restore();
        } catch (const Error&) {
            // The journal stays for a later restore; the caller hears why set failed.
        }
        throw;
    }
}

void SystemDNS::restore() {
    if (!itemExists(journal)) return;
    // A link, a FIFO, a device or an oversized file is no journal of ours: it
    // stays, and refuses every takeover until someone repairs it.
    const auto contents = readRegularFileNoFollow(journal, maxJournalBytes);
    if (!contents) throw Error(std::string(cocoaErrorDomain), 256);
    const DNSRecovery record = decodeDNSRecovery(contents->bytes);
    // Settings changed by someone else since the takeover are theirs now.
    if (addresses(record.service) == record.owned) set(record.service, record.original);
    removeItem(journal);
}

}  // namespace velmorandi
