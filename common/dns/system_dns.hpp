#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dns/dns_recovery.hpp"
#include "common/dns/network_locations.hpp"
#include "common/dns/takeovers_aside.hpp"
#include "platform/error.hpp"
#include "platform/formats/json.hpp"
#include "platform/process/process.hpp"

namespace velmorandi {

// The servers a takeover writes, in this order.
inline constexpr std::array<std::string_view, 2> takeoverServers{"1.1.1.1", "8.8.8.8"};

// The name under which the daemon reads the system configuration.
inline constexpr std::string_view dnsClientName = "Velmorandi TUN DNS";

// What a takeover or a restoration did to a network service, for the
// daemon's record.
struct DNSChange {
    enum class Kind {
        tookOver,       // the takeover servers set on `service`
        restored,       // the user's own servers put back
        leftAsChanged,  // the servers changed by someone else since the takeover, left as they are
        dropped,        // the journal given up: no service with its identifier (or name) exists
        renamed,        // the journal rewritten under the service's new name
        // A takeover of a service of another location: `location` names it.
        keptAside,              // set aside, untouched, until its location is current again
        restoredOnReturn,       // its location current again, the user's own servers put back
        leftAsChangedOnReturn,  // its location current again, the servers changed since left as they are
        // Failures that change nothing the daemon relies on, told with the
        // error and gone past:
        cacheNotFlushed,                 // a flush of the DNS caches after `service`'s servers were set
        notRestoredAfterFailedTakeover,  // `service`'s own servers not put back after its takeover failed
        notGivenBackOnReturn,            // a takeover kept aside not given back; it stays aside
    };
    Kind kind;
    std::string service;
    std::string location;          // for a takeover of another location, when the preferences name it
    std::optional<Error> failure;  // for the failures gone past
};

// Takes over the DNS servers of the primary network service while the TUN
// core runs, and puts the user's own back afterwards. The journal is written
// and protected before the system is touched and removed only after the
// settings are back, or were changed by someone else meanwhile, so a crash
// at any point is resolved by the next restore.
//
// The journal names the service by its identifier in the network
// preferences as well as by its user-visible name: every operation finds the
// service by identifier and runs networksetup under the name it has now, so
// a rename or a swap of names, whenever it happens, is followed, and only a
// service that no longer exists loses its journal. A journal without an
// identifier, written by an earlier version, is known by its name alone. The
// object keeps no state besides the journal's path. The daemon calls it from
// its one serial queue.
//
// networksetup knows only the current location's services, and another
// location may have a service of the same name. A journaled takeover whose
// service is in another location is therefore never restored by name: it is
// kept aside (TakeoversAside, next to the journal) without a command, so that
// the current location's primary service can be taken over meanwhile, and is
// given back once its location is current again, as restore gives back the
// journal's.
class SystemDNS {
public:
    // Starts a program with the null device as standard input and both
    // output streams on one pipe, read to the end; throws when it cannot be
    // started.
    using Launch = std::function<ChildResult(const std::filesystem::path&, const std::vector<std::string>&)>;
    // A value of the dynamic store or of the network preferences by key.
    using Lookup = std::function<std::optional<Json>(std::string_view key)>;

    SystemDNS(std::filesystem::path journal, Launch launch, Lookup dynamicStoreValue, Lookup preferencesValue);

    // Takes over the current primary service; a failure once the system was
    // touched is rolled back through restore.
    void activate();

    // Undoes the journaled takeover, if any. The journal stays when this
    // fails, so a later call retries. Anything at the journal's path but a
    // regular file of at most maxJournalBytes fails with a read error, and is
    // neither followed nor waited for. A journal whose service no longer
    // exists is dropped: there is nothing left to put back. That is a journal
    // whose identifier the preferences no longer list or, for one without an
    // identifier, whose name networksetup and the preferences no longer know.
    // A service renamed since is restored under its new name. A journal
    // whose service is in another location is kept aside instead, and no
    // program runs for it. Every takeover kept aside whose location is
    // current again is given back first (giveBackKeptAside).
    void restore();

    // Gives back each takeover kept aside whose service is in the current
    // location, by the rule restore follows; one whose service no longer
    // exists is dropped. Never raises: a takeover that cannot be given back,
    // or a file that cannot be read, stays aside and is told
    // (notGivenBackOnReturn). Starts no program when nothing kept aside is
    // in the current location.
    void giveBackKeptAside();

    // Moves the takeover to the current primary service when the recorded
    // one is another: activate, which restores the recorded service and
    // takes over the primary one. With `unrecorded` it takes over the
    // primary service even when nothing is recorded, which is what a move
    // that failed after the restore leaves. A rename of the service taken
    // over only rewrites the journal under the new name. Does
    // nothing more, and starts no program, when there is no primary service
    // or the takeover is already there. False when there is no primary
    // service; raises what activate raises.
    bool followPrimaryService(bool unrecorded = false);

    // Whether the journaled takeover is still in place on the current primary
    // service: the journal, read as restore reads it, names that service by
    // identifier, and the preferences give it exactly the servers the
    // takeover wrote, in order. Lets a switch of cores on one service keep the takeover without
    // a command while traffic is held. Starts no program and writes nothing;
    // anything that cannot be read or found is false.
    bool takeoverStands() const;

    // Gives a journal of an earlier version, which knows its service by name
    // alone, the identifier of the one service that has that name, so that
    // a later rename is followed. Names are unique only within a location:
    // when several services have it, or none, the journal stays as it is.
    // True when the journal was rewritten. Starts no program; a journal that
    // is missing, cannot be read or already has an identifier is left alone
    // and is not reported here, since the restore that reads it next will.
    // Raises only when the rewrite fails, which leaves the old journal.
    bool identifyService();

    std::filesystem::path journal;
    // In the journal's directory.
    TakeoversAside aside;
    // Told of each change as it is made; may be empty.
    std::function<void(const DNSChange&)> observe;

private:
    void tell(DNSChange::Kind kind, const std::string& service, std::optional<Error> failure = std::nullopt,
              std::string location = {}) const;

    // A network service: its identifier in the preferences, and its name.
    struct Service {
        std::string identifier;
        std::string name;
    };

    std::string run(const std::filesystem::path& executable, const std::vector<std::string>& arguments) const;
    std::vector<std::string> addresses(const std::string& service) const;
    void set(const std::string& service, const std::vector<std::string>& servers) const;
    Service primaryService() const;
    void writeJournal(const DNSRecovery& record) const;
    DNSRecovery readJournal() const;
    std::optional<DNSRecovery> locate(DNSRecovery record, const std::function<void(const DNSRecovery&)>& rewrite) const;
    std::optional<DNSRecovery> locate(DNSRecovery record) const;
    bool inThisLocation(const DNSRecovery& record) const;
    bool putBack(const DNSRecovery& record, const std::vector<std::string>& current) const;
    void giveBack(const TakeoversAside::Kept& kept, const std::optional<DNSRecovery>& journaled) const;
    bool vanished(const std::string& service, const ChildResult& report) const;

    Launch launch;
    Lookup dynamicStoreValue;
    Lookup preferencesValue;
};

// The lines of networksetup's report that are, each as a whole, an IPv4 or
// IPv6 address, in their order. Every line-break character ends a line.
std::vector<std::string> dnsServerLines(std::string_view output);

}  // namespace velmorandi
