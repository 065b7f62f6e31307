/*
 * Takes the boot identifier from the first line of one of two files, and reports any failure to
 * get one as an empty string.
 */
#include "platform/system/boot_identity.hpp"

#include "platform/files/files.hpp"
#include "platform/limits.hpp"

namespace velmorandi {
namespace {

std::optional<std::string> firstLine(const std::filesystem::path& path) {
    const auto contents = readRegularFileNoFollow(path, maxBootIdentityBytes);
    if (!contents) return std::nullopt;
    // Without a line end the search gives npos, and substr then keeps the whole text.
    std::string line = contents->bytes.substr(0, contents->bytes.find_first_of("\r\n"));
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

std::string bootIdentity(const std::filesystem::path& simulated, const std::filesystem::path& kernel) {
    // Existence alone decides: a simulated record that is present but unusable gives an empty
    // result, not the kernel's identifier.
    if (itemExists(simulated)) return firstLine(simulated).value_or("");
    return firstLine(kernel).value_or("");
}

std::string bootIdentity() {
    return bootIdentity("/var/run/sim/boot-id", "/proc/sys/kernel/random/boot_id");
}

}  // namespace velmorandi
