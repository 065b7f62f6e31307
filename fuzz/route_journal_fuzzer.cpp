// Reading switch-routes.json back: TransitionRoutes built over a journal
// holding the input, then end over a routing table that holds all four
// blackhole routes, as the daemon does after a crash.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/routes/route_fakes.hpp"
#include "common/routes/transition_routes.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/files/files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    namespace fs = std::filesystem;
    const std::string_view input = fuzz::text(data, size);
    const fs::path directory = fuzz::scratch() / "service";
    // Drops whatever the previous input left, so that each run starts from its own journal alone.
    fs::remove_all(directory);
    fs::create_directories(directory);

    testing::FakeRoute table(directory / "switch-routes.json");
    // With every protection route present, end has something to delete whichever prefixes the
    // journal names.
    for (const auto prefix : TransitionRoutes::protectionPrefixes)
        table.routes[std::string(prefix)] = testing::blackholeReport(prefix);
    // The journal must be in place before routes is built over it. The checks that follow
    // construction then show that reading neither rewrites the file nor calls the table.
    testing::writeFile(table.journal, input);

    TransitionRoutes routes(table.journal, [&table](const auto& arguments) { return table(arguments); });
    fuzz::check(testing::readFile(table.journal) == input, "reading the journal leaves it as it is");
    fuzz::check(table.calls.empty(), "reading the journal runs no route command");
    const std::vector<std::string> held = routes.heldPrefixes();
    const auto& protection = TransitionRoutes::protectionPrefixes;
    for (auto it = held.begin(); it != held.end(); ++it) {
        fuzz::check(std::find(protection.begin(), protection.end(), *it) != protection.end(),
                    "only protection prefixes are held");
        // The search stops short of the current element, so it returns that position only when no
        // earlier one is equal. For "::/1" held twice, the second step finds the first and fails.
        fuzz::check(std::find(held.begin(), it, *it) == it, "no prefix is held twice");
    }
    // Active while holding no prefix marks a journal that could not be believed. This is taken
    // before end, which changes both answers.
    const bool untrusted = routes.active() && held.empty();

    try {
        routes.end();
    } catch (const Error&) {
        fuzz::check(untrusted, "end refuses only an untrusted journal");
        fuzz::check(testing::readFile(table.journal) == input, "an untrusted journal is never repaired");
        fuzz::check(table.calls.empty(), "an untrusted journal runs no route command");
        return 0;
    }
    fuzz::check(!untrusted, "an untrusted journal makes end refuse");
    fuzz::check(!routes.active() && !itemExists(table.journal), "end leaves neither routes nor a journal");
    // held is a copy made before end, so it still names the prefixes to look for. Routes the
    // journal did not name may stay in the table.
    for (const auto& prefix : held) fuzz::check(!table.routes.contains(prefix), "every journaled route is deleted");
    return 0;
}
