// The ownership test on route's report: TransitionRoutes begin and end over
// a route command whose every "get" prints the input, and whose "add" and
// "delete" succeed. Once with no journal (a fresh switch) and once with all
// four prefixes journaled (a switch left by a crash), in a journal
// directory of the run's scratch directory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/routes/transition_routes.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view allFour = R"(["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"])";

const fs::path& journal() {
    static const fs::path path = fuzz::scratch() / "service" / "switch-routes.json";
    return path;
}

// Nothing may stay journaled once end has run through.
void endAndCheck(TransitionRoutes& routes) {
    try {
        routes.end();
    } catch (const Error&) {
        return;
    }
    fuzz::check(!routes.active() && !itemExists(journal()), "end leaves neither routes nor a journal");
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const std::string report(fuzz::text(data, size));
    const auto execute = [&report](const std::vector<std::string>& arguments) -> std::string {
        return arguments.at(1) == "get" ? report : std::string();
    };

    fs::remove_all(journal().parent_path());
    TransitionRoutes fresh(journal(), execute);
    try {
        fresh.begin();
        fuzz::check(fresh.heldPrefixes().size() == 4, "a begin that succeeds holds all four prefixes");
    } catch (const Error&) {
        // Refused before the first add, or undone after it.
        fuzz::check(!fresh.active() && !itemExists(journal()), "a refused begin leaves nothing behind");
    }
    endAndCheck(fresh);

    fs::create_directories(journal().parent_path());
    testing::writeFile(journal(), allFour);
    TransitionRoutes recovered(journal(), execute);
    fuzz::check(recovered.heldPrefixes().size() == 4, "a journal of all four prefixes is read back");
    try {
        recovered.begin();
    } catch (const Error&) {
        fuzz::check(recovered.heldPrefixes().size() == 4, "a refused begin keeps the journaled prefixes");
    }
    endAndCheck(recovered);
    return 0;
}
