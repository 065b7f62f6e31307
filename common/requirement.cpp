#include "common/requirement.hpp"

#include <algorithm>
#include <cctype>

#include "common/identities.hpp"
#include "platform/files/files.hpp"

namespace velmorandi {
namespace {

constexpr std::size_t cdhashDigits = 40;

bool hexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::string requirement(std::string_view identifier, std::string_view teamID,
                        const std::filesystem::path& controlCDHash) {
    if (!teamID.empty()) {
        return "anchor apple generic and identifier \"" + std::string(identifier) +
               "\" and certificate leaf[subject.OU] = \"" + std::string(teamID) + "\"";
    }
    // A link is refused by the open itself, a directory or device by the type.
    const auto file = readRegularFileNoFollow(controlCDHash, cdhashDigits);
    if (!file || file->attributes.ownerID != 0) return "never";
    // Forty user-perceived characters that are each an ASCII hexadecimal
    // digit are exactly forty such bytes; a line end or a byte-order mark
    // makes the text longer.
    const std::string& digits = file->bytes;
    if (digits.size() != cdhashDigits || !std::all_of(digits.begin(), digits.end(), hexDigit)) return "never";
    return "identifier \"" + std::string(identifier) + "\" and cdhash H\"" + digits + "\"";
}

std::string requirement(std::string_view identifier) {
    return requirement(identifier, pinnedTeamID, serviceStateDirectory() / "control.cdhash");
}

}  // namespace velmorandi
