// A configuration through the policy as "start" applies it: validateConfig
// for the "ruvo" engine, then validateNativeState against a login user's
// device state directory. "@STATE_DIR@" in the input stands for that
// directory, so seeds can name it; such an input is judged twice, once for a
// home without links and once for a home whose "Library" is a link.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/policy/validate_config.hpp"
#include "common/policy/validate_native_state.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/formats/json.hpp"

namespace velmorandi {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view placeholder = "@STATE_DIR@";
constexpr std::string_view stateBelowHome = "/Library/Application Support/com.velmorandi.app.4e9d21c07ab83f5e6d10/rvs";

struct Homes {
    std::string plain;
    std::string linked;
};

const Homes& homes() {
    static const Homes homes = [] {
        const fs::path plain = fuzz::scratch() / "plain";
        const fs::path linked = fuzz::scratch() / "linked";
        fs::create_directories(plain / "Library" / "Application Support");
        fs::create_directories(linked);
        fs::create_directory_symlink(plain / "Library", linked / "Library");
        return Homes{plain.string() + std::string(stateBelowHome), linked.string() + std::string(stateBelowHome)};
    }();
    return homes;
}

std::string substituted(std::string_view input, const std::string& stateDirectory) {
    std::string text(input);
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
        text.replace(at, placeholder.size(), stateDirectory);
        at += stateDirectory.size();
    }
    return text;
}

// The reader as the library's own ordered_json parser makes it, with the
// same refusals: the value the platform reader must build, for text that
// both accept.
std::optional<Json> referenceRead(std::string_view text) {
    struct Refused {};
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        Json value = Json::parse(
            text.begin(), text.end(),
            [](int depth, Json::parse_event_t event, Json&) {
                const bool opens =
                    event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
                if (opens && depth >= maxJSONNesting) throw Refused{};
                return true;
            },
            /*allow_exceptions=*/false);
        if (value.is_discarded() || !value.is_structured()) return std::nullopt;
        return value;
    } catch (const Refused&) {
        return std::nullopt;
    }
}

void compareReaders(const std::string& data) {
    std::optional<Json> read;
    try {
        read = readJSON(data);
    } catch (const Error&) {
    }
    const std::optional<Json> reference = referenceRead(data);
    fuzz::check(read.has_value() == reference.has_value(), "the reader refuses what the library's reader refuses");
    if (read) fuzz::check(read->dump() == reference->dump(), "the reader builds what the library's reader builds");
}

void judge(const std::string& data, const std::string& stateDirectory) {
    compareReaders(data);
    Json configuration;
    try {
        configuration = validateConfig(data, "ruvo");
    } catch (const Error&) {
        return;
    }
    fuzz::check(configuration.is_object(), "an accepted configuration is an object");
    fuzz::check(configuration["profile"] == Json{{"store-selected", false}, {"store-fake-ip", false}},
                "the profile is replaced");

    // What reaches the core is the configuration as written again; the policy
    // must judge that text as it judged the original.
    const auto written = writeJSON(configuration, SlashEscaping::plain);
    fuzz::check(written.has_value(), "an accepted configuration can be written");
    if (written->size() <= maxConfigBytes) {
        try {
            fuzz::check(validateConfig(*written, "ruvo") == configuration, "the policy keeps what it accepted");
        } catch (const Error&) {
            fuzz::check(false, "the policy accepts the configuration it passes on");
        }
    }

    try {
        validateNativeState(configuration, stateDirectory);
    } catch (const Error& error) {
        fuzz::check(error.code == 3, "a refused device state directory is code 3");
    }
}

}  // namespace
}  // namespace velmorandi

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmorandi;
    const std::string_view input = fuzz::text(data, size);
    judge(substituted(input, homes().plain), homes().plain);
    if (input.find(placeholder) != std::string_view::npos) judge(substituted(input, homes().linked), homes().linked);
    return 0;
}
