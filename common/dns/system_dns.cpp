#include "common/dns/system_dns.hpp"

#include <algorithm>
#include <utility>

#include "common/dns/dns_recovery.hpp"
#include "common/identities.hpp"
#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/text.hpp"
#include "platform/limits.hpp"

namespace velmorandi {
namespace {

constexpr std::string_view networksetup = "/usr/sbin/networksetup";

const std::vector<std::string> takeover(takeoverServers.begin(), takeoverServers.end());

bool address(const std::string& line) {
    return ipv4Address(line) || ipv6Address(line);
}

std::string memberText(const std::optional<Json>& dictionary, std::string_view key) {
    if (!dictionary || !dictionary->is_object()) throw Error(noPrimaryService, 1);
    const auto member = dictionary->find(key);
    if (member == dictionary->end() || !member->is_string()) throw Error(noPrimaryService, 1);
    return member->get<std::string>();
}

// The member `key` of `value` when that is a dictionary holding it.
const Json* memberOf(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto member = value.find(key);
    return member == value.end() ? nullptr : &*member;
}

// Every line-break character ends a line.
std::vector<std::string> lines(std::string_view output) {
    std::vector<std::string> lines;
    std::string line;
    while (!output.empty()) {
        if (const std::size_t length = newlineLength(output)) {
            lines.push_back(std::exchange(line, {}));
            output.remove_prefix(length);
        } else {
            line += output.front();
            output.remove_prefix(1);
        }
    }
    lines.push_back(line);
    return lines;
}

}  // namespace

std::vector<std::string> dnsServerLines(std::string_view output) {
    std::vector<std::string> servers;
    for (auto& line : lines(output))
        if (address(line)) servers.push_back(std::move(line));
    return servers;
}

SystemDNS::SystemDNS(std::filesystem::path journal, Launch launch, Lookup dynamicStoreValue, Lookup preferencesValue)
    : journal(std::move(journal)),
      aside(this->journal.parent_path()),
      launch(std::move(launch)),
      dynamicStoreValue(std::move(dynamicStoreValue)),
      preferencesValue(std::move(preferencesValue)) {}

std::string SystemDNS::run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const {
    const ChildResult result = launch(executable, arguments);
    if (result.status != 0) throw Error(dnsConfigurationFailed, result.status);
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
    if (addresses(service) != servers) throw Error(dnsConfigurationIneffective, 1);
    // The caches refill by themselves; a flush that fails changes nothing.
    try {
        run("/usr/bin/dscacheutil", {"-flushcache"});
    } catch (const Error& error) {
        tell(DNSChange::Kind::cacheNotFlushed, service, error);
    }
    try {
        run("/usr/bin/killall", {"-HUP", "mDNSResponder"});
    } catch (const Error& error) {
        tell(DNSChange::Kind::cacheNotFlushed, service, error);
    }
}

SystemDNS::Service SystemDNS::primaryService() const {
    std::string identifier = memberText(dynamicStoreValue("State:/Network/Global/IPv4"), "PrimaryService");
    const std::optional<Json> services = preferencesValue("NetworkServices");
    if (!services || !services->is_object()) throw Error(noPrimaryService, 1);
    const auto entry = services->find(identifier);
    if (entry == services->end()) throw Error(noPrimaryService, 1);
    std::string name = memberText(*entry, "UserDefinedName");
    return {std::move(identifier), std::move(name)};
}

void SystemDNS::writeJournal(const DNSRecovery& record) const {
    createDirectories(journal.parent_path(), 0700);
    replaceFileAtomically(journal, encode(record));
    setPermissions(journal, 0600);
}

void SystemDNS::activate() {
    restore();
    const Service service = primaryService();
    const std::vector<std::string> original = addresses(service.name);
    writeJournal(DNSRecovery{service.name, original, takeover, service.identifier});

    try {
        set(service.name, takeover);
        tell(DNSChange::Kind::tookOver, service.name);
    } catch (const Error&) {
        try {
            restore();
        } catch (const Error& error) {
            // The journal stays for a later restore; the caller hears why set failed.
            tell(DNSChange::Kind::notRestoredAfterFailedTakeover, service.name, error);
        }
        throw;
    }
}

DNSRecovery SystemDNS::readJournal() const {
    // A link, a FIFO, a device or an oversized file is no journal of ours: it
    // stays, and refuses every takeover until someone repairs it.
    const auto contents = readRegularFileNoFollow(journal, maxJournalBytes);
    if (!contents) throw Error(std::string(cocoaErrorDomain), 256);
    return decodeDNSRecovery(contents->bytes);
}

// networksetup refuses the name as unknown, and the preferences agree that
// no service is called so: not a service that merely fails for a while.
bool SystemDNS::vanished(const std::string& service, const ChildResult& report) const {
    constexpr int invalidParameters = 4;
    if (report.status != invalidParameters) return false;
    const std::string refusal = service + " is not a recognized network service.";
    const auto reported = lines(decodeUTF8Lossy(report.output));
    if (std::find(reported.begin(), reported.end(), refusal) == reported.end()) return false;
    const std::optional<Json> services = preferencesValue("NetworkServices");
    if (!services || !services->is_object()) return false;
    for (const auto& [identifier, entry] : services->items()) {
        if (!entry.is_object()) return false;
        const auto name = entry.find("UserDefinedName");
        if (name == entry.end() || !name->is_string() || name->get<std::string>() == service) return false;
    }
    return true;
}

// The journal's service as it is called now. A journal that knows the
// service's identifier finds it in the preferences whatever it is called: a
// rename or a swap of names is followed, and the journal is rewritten under
// the new name, one atomic replacement with the same servers and before any
// command, so a crash leaves the old record or the new one and both lead to
// the same service. None when no service has that identifier any more. A
// journal without an identifier is taken by its name.
std::optional<DNSRecovery> SystemDNS::locate(DNSRecovery record) const {
    return locate(std::move(record), [this](const DNSRecovery& renamed) { writeJournal(renamed); });
}

// As above, for a record kept in a file that `rewrite` replaces.
std::optional<DNSRecovery> SystemDNS::locate(DNSRecovery record,
                                             const std::function<void(const DNSRecovery&)>& rewrite) const {
    if (!record.serviceID) return record;
    const std::optional<Json> services = preferencesValue("NetworkServices");
    if (!services || !services->is_object()) throw Error(noPrimaryService, 1);
    const auto entry = services->find(*record.serviceID);
    if (entry == services->end()) return std::nullopt;
    std::string name = memberText(*entry, "UserDefinedName");
    if (name != record.service) {
        record.service = std::move(name);
        rewrite(record);
        tell(DNSChange::Kind::renamed, record.service);
    }
    return record;
}

// A journal without an identifier was written before locations were known,
// and is taken as the current location's.
bool SystemDNS::inThisLocation(const DNSRecovery& record) const {
    return !record.serviceID || inCurrentLocation(preferencesValue, *record.serviceID);
}

// Settings changed by someone else since the takeover are theirs now: only
// the servers the takeover wrote are replaced by the user's own. True when
// they were.
bool SystemDNS::putBack(const DNSRecovery& record, const std::vector<std::string>& current) const {
    const bool ours = current == record.owned;
    if (ours) set(record.service, record.original);
    return ours;
}

void SystemDNS::restore() {
    giveBackKeptAside();
    if (!itemExists(journal)) return;
    const DNSRecovery recorded = readJournal();
    const std::optional<DNSRecovery> located = locate(recorded);
    if (!located) {
        // The service is gone, and its servers with it: nothing to put back,
        // and keeping the journal would refuse every later takeover.
        removeItem(journal);
        tell(DNSChange::Kind::dropped, recorded.service);
        return;
    }
    const DNSRecovery& record = *located;
    if (!inThisLocation(record)) {
        // Here its name may be another service's: nothing runs under it.
        aside.keep(record);
        removeItem(journal);
        tell(DNSChange::Kind::keptAside, record.service, std::nullopt, locationOf(preferencesValue, *record.serviceID));
        return;
    }
    const ChildResult current = launch(std::string(networksetup), {"-getdnsservers", record.service});
    if (current.status != 0) {
        // A service known by identifier is still there, so its failure is
        // one that may pass; one known by name alone that networksetup and
        // the preferences no longer know can never be restored.
        if (record.serviceID || !vanished(record.service, current)) throw Error(dnsConfigurationFailed, current.status);
        removeItem(journal);
        tell(DNSChange::Kind::dropped, record.service);
        return;
    }
    const bool ours = putBack(record, dnsServerLines(decodeUTF8Lossy(current.output)));
    removeItem(journal);
    tell(ours ? DNSChange::Kind::restored : DNSChange::Kind::leftAsChanged, record.service);
}

void SystemDNS::giveBackKeptAside() {
    const std::vector<TakeoversAside::Kept> kept = aside.all();
    if (kept.empty()) return;
    std::optional<DNSRecovery> journaled;
    try {
        if (itemExists(journal)) journaled = readJournal();
    } catch (const Error&) {
        // The journal's own restore tells why; the takeovers aside are other services.
    }
    for (const TakeoversAside::Kept& entry : kept) giveBack(entry, journaled);
}

void SystemDNS::giveBack(const TakeoversAside::Kept& kept, const std::optional<DNSRecovery>& journaled) const {
    if (!kept.record) {
        tell(DNSChange::Kind::notGivenBackOnReturn, "", kept.failure);
        return;
    }
    const DNSRecovery& record = *kept.record;
    const std::string location = locationOf(preferencesValue, *record.serviceID);
    try {
        if (journaled && journaled->serviceID == record.serviceID) {
            // Both name one service: a crash came between keeping the journal
            // aside and removing it, or the service was taken over again while
            // the takeover kept aside could not be given back. The journal is
            // the one in force, and what the service had before both is the
            // original of the one kept aside.
            if (journaled->original == record.owned && journaled->original != record.original) {
                DNSRecovery merged = *journaled;
                merged.original = record.original;
                writeJournal(merged);
            }
            removeItem(kept.file);
            return;
        }
        const std::optional<DNSRecovery> located =
            locate(record, [&kept](const DNSRecovery& renamed) { TakeoversAside::rewrite(kept.file, renamed); });
        if (!located) {
            removeItem(kept.file);
            tell(DNSChange::Kind::dropped, record.service);
            return;
        }
        if (!inThisLocation(*located)) return;
        const bool ours = putBack(*located, addresses(located->service));
        removeItem(kept.file);
        tell(ours ? DNSChange::Kind::restoredOnReturn : DNSChange::Kind::leftAsChangedOnReturn, located->service,
             std::nullopt, location);
    } catch (const Error& error) {
        tell(DNSChange::Kind::notGivenBackOnReturn, record.service, error, location);
    }
}

void SystemDNS::tell(DNSChange::Kind kind, const std::string& service, std::optional<Error> failure,
                     std::string location) const {
    if (observe) observe(DNSChange{kind, service, std::move(location), std::move(failure)});
}

bool SystemDNS::followPrimaryService(bool unrecorded) {
    Service primary;
    try {
        primary = primaryService();
    } catch (const Error&) {
        return false;  // no network: the takeover stays where it is
    }
    if (itemExists(journal)) {
        const std::optional<DNSRecovery> located = locate(readJournal());
        const bool here = located && (located->serviceID ? *located->serviceID == primary.identifier
                                                         : located->service == primary.name);
        if (here && !unrecorded) return true;
    } else if (!unrecorded) {
        return true;
    }
    activate();
    return true;
}

bool SystemDNS::takeoverStands() const {
    try {
        if (!itemExists(journal)) return false;
        const DNSRecovery record = readJournal();
        if (!record.serviceID) return false;
        const std::string primary = memberText(dynamicStoreValue("State:/Network/Global/IPv4"), "PrimaryService");
        if (primary != *record.serviceID) return false;
        const std::optional<Json> services = preferencesValue("NetworkServices");
        const Json* entry = services ? memberOf(*services, primary) : nullptr;
        const Json* dns = entry ? memberOf(*entry, "DNS") : nullptr;
        const Json* servers = dns ? memberOf(*dns, "ServerAddresses") : nullptr;
        if (!servers || !servers->is_array() || servers->size() != record.owned.size()) return false;
        return std::equal(servers->begin(), servers->end(), record.owned.begin(),
                          [](const Json& server, const std::string& owned) {
                              return server.is_string() && server.get_ref<const std::string&>() == owned;
                          });
    } catch (const Error&) {
        return false;
    }
}

bool SystemDNS::identifyService() {
    DNSRecovery record;
    try {
        if (!itemExists(journal)) return false;
        record = readJournal();
    } catch (const Error&) {
        return false;
    }
    if (record.serviceID) return false;
    const std::optional<Json> services = preferencesValue("NetworkServices");
    if (!services || !services->is_object()) return false;
    std::optional<std::string> match;
    for (const auto& [identifier, entry] : services->items()) {
        const Json* name = memberOf(entry, "UserDefinedName");
        if (!name || !name->is_string() || name->get_ref<const std::string&>() != record.service) continue;
        if (match) return false;  // one name in several locations: which one was taken over is unknown
        match = identifier;
    }
    if (!match) return false;
    record.serviceID = std::move(match);
    writeJournal(record);
    return true;
}

}  // namespace velmorandi
