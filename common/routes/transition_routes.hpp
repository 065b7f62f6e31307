#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmorandi {

// The four blackhole routes that hold all traffic while one connection
// replaces another, with their crash-safe journal, and the check that a TUN
// core has taken over the routing.
//
// Every route that may have been added is journaled first, so after a crash
// a new object built from the journal still knows what it holds. A journal
// that cannot be trusted keeps protection in force (active) and makes begin
// and end refuse until the process ends; nothing here repairs it.
//
// Not safe for concurrent use: the daemon uses it from its one serial queue.
class TransitionRoutes {
public:
    // Runs one route command with the given arguments, returning what it
    // printed; throws on failure.
    using Execute = std::function<std::string(const std::vector<std::string>&)>;

    // The protection prefixes, in the order begin adds them.
    static constexpr std::array<std::string_view, 4> protectionPrefixes{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};

    // The split routes of a TUN core's takeover.
    static constexpr std::array<std::string_view, 16> tunV4{"1.0.0.0/9",  "1.128.0.0/9", "2.0.0.0/8",   "3.0.0.0/8",
                                                            "4.0.0.0/7",  "6.0.0.0/7",   "8.0.0.0/6",   "12.0.0.0/6",
                                                            "16.0.0.0/5", "24.0.0.0/5",  "32.0.0.0/4",  "48.0.0.0/4",
                                                            "64.0.0.0/3", "96.0.0.0/3",  "128.0.0.0/2", "192.0.0.0/2"};
    static constexpr std::array<std::string_view, 16> tunV6{
        "100::/9",  "180::/9",  "200::/8",  "300::/8",  "400::/7",  "600::/7",  "800::/6",  "c00::/6",
        "1000::/5", "1800::/5", "2000::/4", "3000::/4", "4000::/3", "6000::/3", "8000::/2", "c000::/2"};

    // Reads the journal back and judges it; never changes the file and never
    // fails. Anything at the path but a regular file of at most
    // maxJournalBytes (a link, a FIFO, a device, a directory) is untrusted,
    // and is looked at without being followed or waited for.
    explicit TransitionRoutes(std::filesystem::path journal, Execute execute = run);

    // True while protection routes are held or may be held.
    bool active() const { return !prefixes.empty() || invalidJournal; }

    // The journal in memory: the prefixes whose routes may exist.
    const std::vector<std::string>& heldPrefixes() const { return prefixes; }

    // Installs and journals the four routes, or confirms they are all held.
    // On a failure while adding, undoes what it added, the route whose add
    // failed included when it is ours. While protection is held already, it
    // completes it (complete) and refuses when that cannot make it whole;
    // nothing is undone then.
    void begin();

    // What an attempt to make protection whole laid, and why it is not
    // whole, if it is not.
    struct Laying {
        std::vector<std::string> laid;
        std::optional<Error> failure;
    };

    // Lays again every journaled route that is not in the kernel, each
    // confirmed as ours; one that cannot be laid does not keep the others
    // from it. The journal already lists them, so a crash meanwhile leaves
    // nothing unrecorded.
    Laying layMissing();

    // Journals each protection prefix the journal lacks, then lays every
    // missing route as layMissing does: all four, whole. A prefix whose
    // route looks like ours without being journaled is left alone, since
    // nothing proves it is ours.
    Laying complete();

    // Whether the kernel holds all four protection routes as ours: four
    // look-ups.
    bool whole() const;

    // Releases every journaled route that is ours, newest first, and removes
    // the journal. A route among `shownOurs`, which the routing tables read
    // just before showed as ours (blackholesShown), is released without a
    // look-up of its own; any other is looked up, so the tables never decide
    // alone that a route is not ours.
    void end(const std::set<std::string>& shownOurs = {});

    // The one utun device that carries every takeover route of the IPv4
    // table and, when given, of the IPv6 table (netstat -rn text).
    static std::string tunDevice(std::string_view ipv4, std::optional<std::string_view> ipv6);

    // The protection prefixes that the same tables show as ours: each has a
    // row, and every row of it is a blackhole (flags with B) on lo0 through
    // the loopback gateway of its family, as owned() demands of a look-up.
    // The prefixes of a table not given are never shown.
    static std::set<std::string> blackholesShown(std::string_view ipv4, std::optional<std::string_view> ipv6);

    // "/sbin/route" with `arguments`, both output streams joined.
    static std::string run(const std::vector<std::string>& arguments);

    std::filesystem::path journal;
    Execute execute;

private:
    friend struct TransitionRoutesProbe;  // unit tests reach owned()

    void persist() const;
    bool owned(std::string_view prefix) const;

    std::vector<std::string> prefixes;
    bool invalidJournal = false;
};

}  // namespace velmorandi
