/*
 * Supplies identities that come from build settings or are derived from the service label.
 */
#include "common/identities.hpp"

#include "build_settings.hpp"
#include "ruvo_digest.hpp"

namespace velmorandi {

const std::string_view pinnedTeamID = build::pinnedTeamID;
const std::string_view displayName = build::displayName;

const PinTable& corePins() {
    // Threads that arrive during the first call wait here until the table is filled.
    static const PinTable pins{{"ruvo", std::string(build::ruvoCoreDigest)}};
    return pins;
}

std::filesystem::path serviceStateDirectory() {
    return std::filesystem::path("/Library/Application Support") / serviceLabel;
}

}  // namespace velmorandi
