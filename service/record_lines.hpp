/*
 * Holds the texts and levels of the log lines as constants and, further down, the table that lists
 * them. A caller hands a constant to Record::note, which adds the facts and, for a request, puts
 * the action in the place of ACTION. A line given no third value is budgeted by default, but
 * note() itself does not consult that mark. Nothing at compile time ties the constants to the
 * table: a new line has to be entered in both.
 */
#pragma once

// Every line of the daemon's record, by its level and the text its facts
// follow. The README's list of them is printed from `recordLines` below
// (the program record_lines_table), and the test readme.record keeps the
// two equal.

#include <string_view>

#include "service/record.hpp"

namespace velmorandi::lines {

// What the owner's requests decide is kept whatever her budget (ForOwner).
inline constexpr ForOwner ownersDecision = ForOwner::kept;

// Start-up: what a relaunch found and did, at the level a reader of the
// service's log sees by default.
inline constexpr RecordLine serviceStarted{LogLevel::notice,
                                           "The service started: first what an earlier run left is looked at"};
inline constexpr RecordLine staleCoreStopped{LogLevel::notice, "Stopped a core that an earlier run left running"};
inline constexpr RecordLine dnsRecordTied{LogLevel::notice,
                                          "Tied the record of the DNS takeover to its network service's identifier"};
inline constexpr RecordLine dnsRecordNotTied{
    LogLevel::error, "Could not tie the record of the DNS takeover to its network service's identifier"};
inline constexpr RecordLine noProtectionFound{LogLevel::notice, "Found no switch protection in force"};
// An error and not a notice, because it does not pass by itself: as long as the journal cannot be
// read, a switch can neither begin nor end.
inline constexpr RecordLine protectionJournalUnreadable{
    LogLevel::error,
    "Found the switch-protection journal unreadable: protection stays in force, and nothing is begun or released "
    "until it is repaired"};
inline constexpr RecordLine protectionFound{
    LogLevel::notice, "Found switch protection in force from an earlier run: it stays until a request ends it"};
// Differs from the next line in that the Mac kept running: here the blackholes may still be in the
// kernel, while after a restart the routing table has lost them and they have to be laid anew.
inline constexpr RecordLine holdFound{
    LogLevel::notice, "Found a fail-closed hold from an earlier run: it stays until its owner lets it go"};
inline constexpr RecordLine holdFoundAfterRestart{
    LogLevel::notice,
    "Found a fail-closed hold from before a restart of the Mac: its blackholes are laid again, and it stays until "
    "its owner lets it go"};
// The counterpart of the hold above: a plain switch does not outlive a restart of the Mac, whereas
// a fail-closed hold does. The lifecycle tests show both, with a record of boot-1 read on boot-2.
inline constexpr RecordLine protectionReleasedAfterRestart{
    LogLevel::notice,
    "Found switch protection from before a restart of the Mac: it is released, since no app may come to finish the "
    "switch"};
inline constexpr RecordLine servingOnlyOwner{LogLevel::notice,
                                             "Serving only the owner of the switch protection until it is let go"};
inline constexpr RecordLine noDNSTakeoverFound{LogLevel::notice, "Found no DNS takeover to give back"};
inline constexpr RecordLine earlierDNSTakeoverKept{
    LogLevel::notice, "Kept the DNS takeover of an earlier run: switch protection is in force"};
inline constexpr RecordLine earlierDNSTakeoverNotRestored{
    LogLevel::error, "Could not give back the DNS takeover of an earlier run: its record stays for the next stop"};

// Connections and requests.
inline constexpr RecordLine connectionRefused{LogLevel::notice, "Refused a connection"};
// Here the user's own requests fill the slots; in the next line those of other users do. Having
// two lines lets the log show on whose account the connection was closed.
inline constexpr RecordLine connectionClosed{LogLevel::notice,
                                             "Closed a connection: the user's other requests held every read slot"};
inline constexpr RecordLine connectionClosedAllReading{
    LogLevel::notice, "Closed a connection: other users' requests held every read slot open to it"};
inline constexpr RecordLine requestRefused{LogLevel::error, "Refused a request that does not fit the envelope"};
// With the action "stop", naming() gives "Request stop done". The line has to go through the
// note() that takes an action; the other one would log the word ACTION as it stands. Only the
// first ACTION in a text is replaced.
inline constexpr RecordLine requestDone{LogLevel::notice, "Request ACTION done"};
inline constexpr RecordLine requestFailed{LogLevel::error, "Request ACTION failed"};

// The core.
inline constexpr RecordLine coreLaunched{LogLevel::notice, "Launched the core", ownersDecision};
// The first of three lines for three ways a core can end: stopped by the service, which is a
// notice, ended on its own, or ended by a signal from elsewhere, which are errors.
inline constexpr RecordLine coreStopped{LogLevel::notice, "The core ended: the service stopped it", ownersDecision};
inline constexpr RecordLine coreEnded{LogLevel::error, "The core ended on its own", ownersDecision};
inline constexpr RecordLine coreEndedBySignal{LogLevel::error,
                                              "The core was ended by a signal that the service did not send",
                                              ownersDecision};
inline constexpr RecordLine watchdogStop{LogLevel::notice, "The client went silent: the watchdog stops the core", ownersDecision};

// Launchd's stop of the service.
inline constexpr RecordLine serviceStops{
    LogLevel::notice,
    "The service stops: switch protection is released and the DNS given back first, then the core has a short "
    "grace"};
inline constexpr RecordLine waitCutShort{LogLevel::notice, "Cut short a wait: the service stops"};
// The last step of the order given in serviceStops: protection and DNS come first, and only a core
// still alive after the grace is killed.
inline constexpr RecordLine coreKilled{
    LogLevel::notice, "Killed the core and everything it started: it outlived the service stop's grace"};
inline constexpr RecordLine serviceStopped{LogLevel::notice, "The service stopped"};

// Switch protection and fail-closed holds.
inline constexpr RecordLine protectionBegun{LogLevel::notice, "Began switch protection", ownersDecision};
inline constexpr RecordLine protectionNotBegun{LogLevel::error, "Could not begin switch protection", ownersDecision};
inline constexpr RecordLine protectionEnded{LogLevel::notice, "Ended switch protection", ownersDecision};
inline constexpr RecordLine protectionNotEnded{LogLevel::error, "Could not end switch protection: it stays in force", ownersDecision};
// Budgeted, unlike its neighbours. Protection found later without such a record is kept as a
// switch of nobody's, so what is lost is the owner and not the protection.
inline constexpr RecordLine ownerNotRecorded{LogLevel::error, "Could not record whose switch protection it is"};
// The lifecycle test of a hold that cannot be made whole looks for this text word for word, so a
// change here has to be made there too.
inline constexpr RecordLine blackholesRelaid{LogLevel::notice, "Laid again the blackholes missing from the kernel", ownersDecision};
inline constexpr RecordLine blackholesNotRelaid{
    LogLevel::error,
    "Could not lay again every blackhole the journal lists: protection stays, and each tick tries again", ownersDecision};
// Logged at info, below the level of the start-up lines. The core's own routes lie above these
// blackholes, which stop traffic once those routes are gone.
inline constexpr RecordLine armed{LogLevel::info, "Laid the blackholes under the fail-closed core's routes", ownersDecision};
// The core runs all the same. When it ends on its own the lifecycle tries to lay the blackholes
// once more, and if that fails too there is no hold.
inline constexpr RecordLine notArmed{
    LogLevel::error, "Could not lay the blackholes under the fail-closed core's routes: its end tries again", ownersDecision};
// The end of a switch to a fail-closed core: the blackholes that held the switch are not removed
// but stay as that core's own.
inline constexpr RecordLine armKept{LogLevel::info, "Kept the blackholes under the fail-closed core that took over", ownersDecision};
inline constexpr RecordLine holding{
    LogLevel::notice,
    "Holding all traffic: the fail-closed core ended without a request; a new start, finish-switch-local or stop "
    "lets it go", ownersDecision};
inline constexpr RecordLine notHeld{LogLevel::error, "Could not hold the traffic of the fail-closed core that ended", ownersDecision};
// The blackholes stay laid; only the reason for them changes from a hold to a switch. The
// lifecycle tests show it for the launch of a plain core.
inline constexpr RecordLine holdGivesWay{
    LogLevel::info, "The hold gives way to a switch: traffic stays held until the new core has taken over", ownersDecision};

// The DNS takeover.
inline constexpr RecordLine dnsTakenOver{LogLevel::notice, "Took over the DNS servers of the primary network service", ownersDecision};
inline constexpr RecordLine dnsKept{LogLevel::info,
                                    "Kept the DNS takeover across the switch: the same service still holds it", ownersDecision};
inline constexpr RecordLine dnsRestored{LogLevel::notice, "Gave the network service its own DNS servers back", ownersDecision};
// Writing the old servers back would overwrite the later change, so that change wins.
inline constexpr RecordLine dnsLeftAsChanged{
    LogLevel::notice, "Left the DNS servers of the network service as they are: they were changed since the takeover", ownersDecision};
inline constexpr RecordLine dnsDropped{
    LogLevel::notice,
    "Dropped the record of a DNS takeover: its network service no longer exists, nothing to give back", ownersDecision};
inline constexpr RecordLine dnsFollowsRename{LogLevel::info,
                                             "The network service taken over was renamed: its DNS record follows it", ownersDecision};
// Ends in one of the next two lines when the location comes back: the servers are restored, or
// left alone if they were changed meanwhile. A failure to do so has its own line further down,
// dnsNotGivenBackOnReturn.
inline constexpr RecordLine dnsKeptAside{
    LogLevel::notice,
    "Kept aside the DNS takeover of a network service of another location, untouched: it is given back once that "
    "location is current again", ownersDecision};
inline constexpr RecordLine dnsRestoredOnReturn{
    LogLevel::notice, "Gave a network service its own DNS servers back: its location is current again", ownersDecision};
inline constexpr RecordLine dnsLeftAsChangedOnReturn{
    LogLevel::notice,
    "Left the DNS servers of a network service whose location is current again as they are: they were changed "
    "since the takeover", ownersDecision};


// Failures the daemon goes on past, each with why it may.
inline constexpr RecordLine dnsNotRestoredByStop{
    LogLevel::error, "Ignored a failure to give the DNS back: its record stays for the next stop"};
// Each tick repeats the attempt, so a lasting cause can bring this failure up again and again. It
// is left budgeted, as the other lines of this group are.
inline constexpr RecordLine dnsNotMoved{
    LogLevel::error,
    "Ignored a failure to move the DNS takeover to the primary network service: each tick tries again"};
inline constexpr RecordLine leftConfigurationStays{
    LogLevel::error,
    "Ignored a failure to remove a configuration file left in the service directory: the core reads its "
    "configuration from standard input only"};
inline constexpr RecordLine dnsCachesNotFlushed{
    LogLevel::error, "Ignored a failure to flush the DNS caches: they refill by themselves"};
inline constexpr RecordLine dnsNotRestoredAfterFailedTakeover{
    LogLevel::error,
    "Ignored a failure to give the DNS back after a takeover that failed: its record stays for a later restore"};
inline constexpr RecordLine dnsNotGivenBackOnReturn{
    LogLevel::error,
    "Ignored a failure to give back a DNS takeover kept aside for another location: it stays aside, and each tick "
    "tries again"};

}  // namespace velmorandi::lines

namespace velmorandi {

// A line, and what it is about, in the README's words.
struct ListedRecordLine {
    // The heading a line is listed under; lines of one heading stand next to each other in the
    // table.
    std::string_view about;
    RecordLine line;
};

// Follows the order of the constants above, which makes it easy to check that none is left out.
// The README's list is printed from it, so adding, moving or rewording an entry means printing
// that list anew, or readme.record finds the two unequal.
inline constexpr ListedRecordLine recordLines[] = {
    {"start-up", lines::serviceStarted},
    {"start-up", lines::staleCoreStopped},
    {"start-up", lines::dnsRecordTied},
    {"start-up", lines::dnsRecordNotTied},
    {"start-up", lines::noProtectionFound},
    {"start-up", lines::protectionJournalUnreadable},
    {"start-up", lines::protectionFound},
    {"start-up", lines::holdFound},
    {"start-up", lines::holdFoundAfterRestart},
    {"start-up", lines::protectionReleasedAfterRestart},
    {"start-up", lines::servingOnlyOwner},
    {"start-up", lines::noDNSTakeoverFound},
    {"start-up", lines::earlierDNSTakeoverKept},
    {"start-up", lines::earlierDNSTakeoverNotRestored},
    {"a connection", lines::connectionRefused},
    {"a connection", lines::connectionClosed},
    {"a connection", lines::connectionClosedAllReading},
    {"a request", lines::requestRefused},
    {"a request", lines::requestDone},
    {"a request", lines::requestFailed},
    {"the core", lines::coreLaunched},
    {"the core", lines::coreStopped},
    {"the core", lines::coreEnded},
    {"the core", lines::coreEndedBySignal},
    {"the watchdog", lines::watchdogStop},
    {"the service stop", lines::serviceStops},
    {"the service stop", lines::waitCutShort},
    {"the service stop", lines::coreKilled},
    {"the service stop", lines::serviceStopped},
    {"switch protection", lines::protectionBegun},
    {"switch protection", lines::protectionNotBegun},
    {"switch protection", lines::protectionEnded},
    {"switch protection", lines::protectionNotEnded},
    {"switch protection", lines::ownerNotRecorded},
    {"switch protection", lines::blackholesRelaid},
    {"switch protection", lines::blackholesNotRelaid},
    {"a fail-closed core", lines::armed},
    {"a fail-closed core", lines::notArmed},
    {"a fail-closed core", lines::armKept},
    {"a fail-closed core", lines::holding},
    {"a fail-closed core", lines::notHeld},
    {"a fail-closed core", lines::holdGivesWay},
    {"the DNS takeover", lines::dnsTakenOver},
    {"the DNS takeover", lines::dnsKept},
    {"the DNS takeover", lines::dnsRestored},
    {"the DNS takeover", lines::dnsLeftAsChanged},
    {"the DNS takeover", lines::dnsDropped},
    {"the DNS takeover", lines::dnsFollowsRename},
    {"the DNS takeover", lines::dnsKeptAside},
    {"the DNS takeover", lines::dnsRestoredOnReturn},
    {"the DNS takeover", lines::dnsLeftAsChangedOnReturn},
    {"a failure ignored", lines::dnsNotRestoredByStop},
    {"a failure ignored", lines::dnsNotMoved},
    {"a failure ignored", lines::leftConfigurationStays},
    {"a failure ignored", lines::dnsCachesNotFlushed},
    {"a failure ignored", lines::dnsNotRestoredAfterFailedTakeover},
    {"a failure ignored", lines::dnsNotGivenBackOnReturn},
};

}  // namespace velmorandi
