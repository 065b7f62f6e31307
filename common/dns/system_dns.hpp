#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns/dns_recovery.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"

namespace velmorandi {

// The servers a takeover writes, in this order.
inline constexpr std::array<std::string_view, 2> takeoverServers{"1.1.1.1", "8.8.8.8"};

// The name under which the daemon reads the system configuration.
inline constexpr std::string_view dnsClientName = "Velmorandi TUN DNS";

// Takes over the DNS servers of the primary network service while the TUN
// core runs, and puts the user's own back afterwards. The journal is written
// and protected before the system is touched and removed only after the
// settings are back, or were changed by someone else meanwhile, so a crash
// at any point is resolved by the next restore.
//
// The journal names the service only by its user-visible name. Besides it,
// the object remembers, for as long as it lives, the identifier of the
// service it took over itself, so a rename of that service since is
// followed by the journal instead of being taken for a service that is
// gone. A takeover journaled by an earlier process is known by its name
// alone. The daemon calls it from its one serial queue.
class SystemDNS {
public:
    // Starts a program with the null device as standard input and both
    // output streams on one pipe, read to the end; throws when it cannot be
    // started.
    using Launch = std::function<ChildResult(const std::filesystem::path&, const std::vector<std::string>&)>;
    // A value of the dynamic store or of the network preferences by key.
    using Lookup = std::function<std::optional<Json>(std::string_view key)>;

    // The daemon's: the journal in the service state directory, the real
    // programs and the system configuration.
    SystemDNS();
    SystemDNS(std::filesystem::path journal, Launch launch, Lookup dynamicStoreValue, Lookup preferencesValue);

    // Takes over the current primary service; a failure once the system was
    // touched is rolled back through restore.
    void activate();

    // Undoes the journaled takeover, if any. The journal stays when this
    // fails, so a later call retries. Anything at the journal's path but a
    // regular file of at most maxJournalBytes fails with a read error, and is
    // neither followed nor waited for. A journal whose service no longer
    // exists (networksetup does not know its name, and neither do the
    // preferences) is dropped: there is nothing left to put back. A service
    // this object took over that has been renamed since is restored under
    // its new name.
    void restore();

    // Moves the takeover to the current primary service when the recorded
    // one is another: activate, which restores the recorded service and
    // takes over the primary one. With `unrecorded` it takes over the
    // primary service even when nothing is recorded, which is what a move
    // that failed after the restore leaves. A rename of the service this
    // object took over only rewrites the journal under the new name. Does
    // nothing more, and starts no program, when there is no primary service
    // or the takeover is already there. False when there is no primary
    // service; raises what activate raises.
    bool followPrimaryService(bool unrecorded = false);

    std::filesystem::path journal;

private:
    // A network service: its identifier in the preferences, and its name.
    struct Service {
        std::string identifier;
        std::string name;
    };

    std::string run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const;
    std::vector<std::string> addresses(const std::string& service) const;
    void set(const std::string& service, const std::vector<std::string>& servers) const;
    Service primaryService() const;
    std::optional<std::string> currentName(const std::string& identifier) const;
    void writeJournal(const DNSRecovery& record) const;
    DNSRecovery readJournal() const;
    // restore, which also gives the record of a journal it dropped because
    // its service is gone.
    std::optional<DNSRecovery> restoreReportingVanished();
    DNSRecovery followRename(DNSRecovery record);
    bool vanished(const std::string& service, const ChildResult& report) const;

    Launch launch;
    Lookup dynamicStoreValue;
    Lookup preferencesValue;
    // The service whose takeover this object journaled, under the name the
    // journal holds; none when the journal is another process's or gone.
    std::optional<Service> takenOver;
};

// The lines of networksetup's report that are, each as a whole, an IPv4 or
// IPv6 address, in their order. Every line-break character ends a line.
std::vector<std::string> dnsServerLines(std::string_view output);

}  // namespace velmorandi
