/*
 * Fixes the daemon's resource bounds as compile-time constants and gathers them in one array with
 * a label, unit and reason for each. The array takes its values from the constants, so a changed
 * bound reaches the printed tables by itself. The reasons are plain text and do not follow:
 * figures quoted in them have to be revisited by hand.
 */
#pragma once

// Every number that bounds what someone outside the daemon can make it do:
// hold, read, wait for or keep. Each is checked before the allocation or the
// wait it limits. The README's table of limits is printed from `limits`
// below (the program limits_table), and a test keeps the two equal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmorandi {

// Connections.
inline constexpr std::size_t maxConnections = 256;
// Eight users at their full share, 8 x 32, fill all 256 connections.
inline constexpr std::size_t maxConnectionsPerUser = 32;
inline constexpr std::size_t maxJudgementsPerUser = 2;
inline constexpr std::chrono::milliseconds requestArrivalWait{60'000};

// Frames and requests.
inline constexpr std::size_t maxXPCFrameLength = std::size_t{16} << 20;
// Works together with maxConnections: one such request waiting on each of 256 connections is about
// 282 MB, so raising either one raises the memory total below.
inline constexpr std::size_t maxRequestBytes = 1'100'000;
// The extra byte tells a request of exactly the permitted length from one that is too long,
// without keeping the rest.
inline constexpr std::size_t keptRequestBytes = maxRequestBytes + 1;
inline constexpr std::size_t maxRequestsReadPerUser = 1;
// At some 34 MB for each request, four come to about 136 MB. One of the four places is kept for
// the owner, so a lower value leaves fewer for everyone else.
inline constexpr std::size_t maxRequestsReadAtOnce = 4;
// Not checked by the daemon: what the bounds above come to, and the figure
// the test e2e.crowd holds it to.
inline constexpr std::size_t floodedResidentBytes = std::size_t{640} << 20;

// Executables judged at admission.
inline constexpr std::size_t maxStaticCodeSize = std::size_t{256} << 20;
inline constexpr std::size_t maxExecutableSections = 4'096;
inline constexpr std::size_t maxSectionNamesSize = std::size_t{1} << 20;
// Far tighter than the 1 MiB for a property list file below, since any local user can supply an
// executable and so make the daemon parse its list.
inline constexpr std::size_t maxInfoPlistSize = std::size_t{64} << 10;

// Property lists, before their parser sees them (property_list_bounds.hpp).
inline constexpr std::size_t maxPropertyListFileSize = std::size_t{1} << 20;
inline constexpr std::size_t maxPropertyListNesting = 64;
// Bounds time, not memory: decoding a reference moves the text after it, so the cost grows with
// the count of references times the length of the text.
inline constexpr std::size_t maxPropertyListReferences = 1'024;

// The core's output.
inline constexpr std::size_t maxLogLines = 2'000;
// Needed beside the line count: 2,000 lines of 64 KiB would be 125 MiB. With lines of full length
// this bound is reached at 128 of them.
inline constexpr std::size_t maxLogBytes = std::size_t{8} << 20;
inline constexpr std::size_t maxLogLineBytes = std::size_t{64} << 10;
inline constexpr std::size_t logsReplyCharacters = 65'536;
// A character can consist of many code points, so the character count alone does not bound the
// bytes. 2 MiB leaves 32 bytes for each of 65,536 characters and stays well below the 16 MiB
// frame.
inline constexpr std::size_t maxLogsReplyBytes = std::size_t{2} << 20;
inline constexpr std::size_t startupErrorLines = 4;

// Files and commands the daemon reads.
inline constexpr std::size_t maxJournalBytes = std::size_t{64} << 10;
inline constexpr std::size_t maxTakeoversAside = 8;
// One byte short of 2 MiB, so the table prints it in bytes and not as a round size.
inline constexpr std::size_t maxNetstatOutput = 2'097'151;
inline constexpr std::size_t maxBootIdentityBytes = 256;

// Processes looked at when the daemon looks for what its core started.
inline constexpr std::size_t maxProcessesScanned = 262'144;

// One row of the printed tables. The views point at string literals, which live as long as the
// program.
struct Limit {
    // Need not be unique: "logs reply" stands twice, once in characters and once in bytes. The
    // manual page puts it between double quotes, so it must not contain one.
    std::string_view what;
    std::uint64_t value;
    // "bytes" and "ms" are matched by spelling in limits_table, which turns 65,536 bytes into "64
    // KiB" and 60,000 ms into "60 s". Other units are printed after the number as they are, and an
    // empty one marks a plain count.
    std::string_view unit;
    // Written without a full stop, as the manual page output adds one. A vertical bar would split
    // the cell of the README table.
    std::string_view why;
};

// Rows are printed in this order. A constant without a row here would be missing from both the
// README and the manual page.
inline constexpr Limit limits[] = {
    {"connections open at once", maxConnections, "",
     "far beyond what the desktop application opens; each holds a thread"},
    {"connections open at once per user", maxConnectionsPerUser, "",
     "one user cannot take every connection from the others"},
    {"connections judged at once per user", maxJudgementsPerUser, "",
     "judging hashes a whole executable; the rest of a user's connections wait their turn"},
    {"time for a request to arrive", static_cast<std::uint64_t>(requestArrivalWait.count()), "ms",
     "an idle connection is closed instead of holding its thread"},
    {"frame", maxXPCFrameLength, "bytes", "a longer frame header closes the connection unread"},
    {"request", maxRequestBytes, "bytes", "a longer request is refused as \"Invalid request\""},
    {"request bytes kept of a frame", keptRequestBytes, "bytes",
     "enough to know a request is too long; the rest of the frame is read and dropped"},
    {"requests of one user read or waiting for their turn at once", maxRequestsReadPerUser, "",
     "read, a request of small nested containers takes some 34 MB; a user's others wait to be read"},
    {"requests read at once, whoever sends them", maxRequestsReadAtOnce, "",
     "some 34 MB each; one is kept for the owner of the service (while nobody owns it, for whoever comes), the "
     "others wait to be read, so no number of accounts makes the daemon hold more or keeps her waiting"},
    {"resident memory of the daemon, any number of users flooding", floodedResidentBytes, "bytes",
     "what the bounds above come to: a frame of 1.1 MB waiting for each connection (some 290 MB), the trees of the "
     "requests read at once and what the allocator keeps of those freed: 470 to 525 MiB with 128 users flooding in "
     "the test e2e.crowd, 3.5 GB without the bound of requests read at once"},
    {"executable judged", maxStaticCodeSize, "bytes", "a larger file is not taken as code"},
    {"sections of an executable", maxExecutableSections, "",
     "a real executable has well under a thousand; more is refused before the table is read"},
    {"section names of an executable", maxSectionNamesSize, "bytes", "a real one holds a few hundred bytes"},
    {"embedded information property list", maxInfoPlistSize, "bytes",
     "a real one holds a few kilobytes; any local user can write one, and its parse costs time in proportion"},
    {"property list read from a file", maxPropertyListFileSize, "bytes",
     "the system's network preferences hold tens of kilobytes"},
    {"nesting of a property list", maxPropertyListNesting, "levels",
     "a real one nests a few levels; its parser builds and frees the tree recursively, on a thread's stack"},
    {"entity and character references in a property list", maxPropertyListReferences, "",
     "a real one holds a handful; decoding each moves the rest of its text: 2 ms to judge 64 KiB at this bound"},
    {"core output lines kept", maxLogLines, "lines", "the recent output that logs and startup-error look at"},
    {"core output kept", maxLogBytes, "bytes", "oldest lines go first once the kept text passes this"},
    {"one line of core output", maxLogLineBytes, "bytes", "the rest of a longer line is dropped, the line marked cut"},
    {"logs reply", logsReplyCharacters, "characters", "the desktop application shows this much"},
    {"logs reply", maxLogsReplyBytes, "bytes",
     "characters of many combining marks would pass the frame limit; newest text is kept"},
    {"startup-error reply", startupErrorLines, "lines", "the last lines that mention a failure"},
    {"journal", maxJournalBytes, "bytes",
     "a real journal holds a few hundred bytes; a larger one, or one that is not a regular file, is invalid"},
    {"DNS takeovers kept aside for other locations", maxTakeoversAside, "",
     "one a location left while taken over; with every slot taken, a takeover in yet another location is refused"},
    {"netstat report", maxNetstatOutput, "bytes", "the rest of a longer report is read and dropped"},
    {"boot identifier", maxBootIdentityBytes, "bytes",
     "a boot identifier is a UUID of 36 characters; a longer one reads as unknown, and protection is kept as after a "
     "relaunch"},
    {"processes looked at in one pass over the process table", maxProcessesScanned, "",
     "a Mac allows a few thousand (kern.maxproc); any user can start processes, and the rest are not looked at"},
};

}  // namespace velmorandi
