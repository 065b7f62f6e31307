#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/dns/dns_recovery.hpp"
#include "platform/error.hpp"

namespace velmorandi {

// DNS takeovers of services of another location, kept aside until their
// location is current again. Each is a file of the journal's own format in
// the journal's directory, "dns-recovery-other-location-N.json" with N from 1
// to maxTakeoversAside, written atomically with mode 0600 as the journal is,
// so that dns-recovery.json itself only ever holds the current location's
// takeover. The files are read as the journal is: anything but a small
// regular file that decodes as a journal with a service identifier is left
// where it is, and its slot stays taken.
class TakeoversAside {
public:
    explicit TakeoversAside(std::filesystem::path directory);

    struct Kept {
        std::filesystem::path file;
        std::optional<DNSRecovery> record;  // none when the file cannot be read as one
        std::optional<Error> failure;       // why, then
    };

    // Every slot that holds something, in the order of the slots.
    std::vector<Kept> all() const;

    // Keeps `record`, which has a service identifier, in the slot that holds
    // that service's takeover already, else in the first free one. Raises
    // when every slot is taken (NSCocoaErrorDomain 640, as a full disk) or the
    // write fails; nothing is changed then.
    void keep(const DNSRecovery& record) const;

    // Replaces a kept file by `record`, as keep writes it.
    static void rewrite(const std::filesystem::path& file, const DNSRecovery& record);

private:
    std::filesystem::path slot(std::size_t number) const;

    std::filesystem::path directory;
};

}  // namespace velmorandi
