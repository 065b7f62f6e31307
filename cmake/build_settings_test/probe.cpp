/*
 * Prints three build settings as hex, one line each.
 */
#include <cstdio>
#include <string_view>

#include "build_settings.hpp"

namespace {

void printHex(std::string_view text) {
    // Without the cast, a negative char would print as ffffffxx.
    for (const char c : text) std::printf("%02x", static_cast<unsigned char>(c));
    std::printf("\n");
}

}  // namespace

int main() {
    printHex(velmorandi::build::displayName);
    printHex(velmorandi::build::pinnedTeamID);
    printHex(DISPLAY_NAME);
}
