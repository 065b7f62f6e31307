/*
 * Stores each set-aside DNS takeover in a numbered slot file and reads them back. No index is held
 * in memory: every call looks at the directory again, so the files themselves are the only state.
 * Reading turns a file's failure into part of its entry, while writing raises it.
 */
#include "common/dns/takeovers_aside.hpp"

#include <utility>

#include "platform/files/files.hpp"
#include "platform/limits.hpp"

namespace velmorandi {
namespace {

constexpr int fileWriteOutOfSpaceError = 640;

}  // namespace

TakeoversAside::TakeoversAside(std::filesystem::path directory) : directory(std::move(directory)) {}

std::filesystem::path TakeoversAside::slot(std::size_t number) const {
    return directory / ("dns-recovery-other-location-" + std::to_string(number) + ".json");
}

std::vector<TakeoversAside::Kept> TakeoversAside::all() const {
    std::vector<Kept> kept;
    for (std::size_t number = 1; number <= maxTakeoversAside; ++number) {
        Kept entry{slot(number), std::nullopt, std::nullopt};
        // A gap doesn't end the scan: with slots 1 and 3 filled, both are returned.
        if (!itemExists(entry.file)) continue;
        try {
            const auto contents = readRegularFileNoFollow(entry.file, maxJournalBytes);
            // Caught below like a decoding error, so one bad file doesn't hide the others.
            if (!contents) throw Error(std::string(cocoaErrorDomain), 256);
            DNSRecovery record = decodeDNSRecovery(contents->bytes);
            // Without its identifier, nothing tells which location it belongs to.
            if (!record.serviceID) throw Error(std::string(cocoaErrorDomain), 4865);
            entry.record = std::move(record);
        } catch (const Error& error) {
            entry.failure = error;
        }
        kept.push_back(std::move(entry));
    }
    return kept;
}

void TakeoversAside::keep(const DNSRecovery& record) const {
    std::optional<std::filesystem::path> target;
    for (std::size_t number = 1; number <= maxTakeoversAside && !target; ++number)
        if (!itemExists(slot(number))) target = slot(number);
    // Runs after the search for a free slot so that a match overrides it: with slot 2 free and the
    // service in slot 3, slot 3 is replaced. Unreadable files have no record and never match.
    for (const Kept& kept : all())
        if (kept.record && kept.record->serviceID == record.serviceID) target = kept.file;
    if (!target) throw Error(std::string(cocoaErrorDomain), fileWriteOutOfSpaceError);
    rewrite(*target, record);
}

void TakeoversAside::rewrite(const std::filesystem::path& file, const DNSRecovery& record) {
    createDirectories(file.parent_path(), 0700);
    replaceFileAtomically(file, encode(record));
    setPermissions(file, 0600);
}

}  // namespace velmorandi
