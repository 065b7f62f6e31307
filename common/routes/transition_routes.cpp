#include "common/routes/transition_routes.hpp"

#include <algorithm>
#include <map>

#include "platform/error.hpp"
#include "platform/error_texts.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/json.hpp"
#include "platform/formats/text.hpp"
#include "platform/limits.hpp"
#include "platform/process/process.hpp"

namespace velmorandi {
namespace {

bool ipv6(std::string_view prefix) {
    return prefix.find(':') != std::string_view::npos;
}
std::string family(std::string_view prefix) {
    return ipv6(prefix) ? "-inet6" : "-inet";
}
std::string gateway(std::string_view prefix) {
    return ipv6(prefix) ? "::1" : "127.0.0.1";
}

std::vector<std::string> lookUp(std::string_view prefix) {
    return {"-n", "get", family(prefix), "-net", std::string(prefix)};
}

std::vector<std::string> blackhole(std::string_view verb, std::string_view prefix) {
    return {"-n", std::string(verb), family(prefix), "-net", std::string(prefix), gateway(prefix), "-blackhole"};
}

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The "key: value" lines of route's report, the last of a repeated key
// counting. Only the first colon after the key separates, so an IPv6
// address keeps its colons.
std::map<std::string, std::string, std::less<>> reportFields(std::string_view output) {
    std::map<std::string, std::string, std::less<>> fields;
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

        line.remove_prefix(std::min(line.find_first_not_of(':'), line.size()));
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon + 1 == line.size()) continue;
        fields.insert_or_assign(std::string(trimBlanks(line.substr(0, colon))),
                                std::string(trimBlanks(line.substr(colon + 1))));
    }
    return fields;
}

// The journal's prefixes, or nothing when the content cannot be trusted.
std::optional<std::vector<std::string>> journaledPrefixes(std::string_view bytes) {
    Json list;
    try {
        list = readJSON(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!list.is_array()) return std::nullopt;
    std::vector<std::string> prefixes;
    for (const auto& element : list) {
        if (!element.is_string()) return std::nullopt;
        prefixes.push_back(element.get<std::string>());
    }
    for (auto it = prefixes.begin(); it != prefixes.end(); ++it) {
        const auto& protection = TransitionRoutes::protectionPrefixes;
        if (std::find(protection.begin(), protection.end(), *it) == protection.end()) return std::nullopt;
        if (std::find(prefixes.begin(), it, *it) != it) return std::nullopt;
    }
    return prefixes;
}

}  // namespace

TransitionRoutes::TransitionRoutes(std::filesystem::path journal, Execute execute)
    : journal(std::move(journal)), execute(std::move(execute)) {
    if (!itemExists(this->journal)) return;
    // A link, a FIFO, a device or an oversized file is no journal of ours.
    std::optional<std::vector<std::string>> held;
    if (const auto contents = readRegularFileNoFollow(this->journal, maxJournalBytes))
        held = journaledPrefixes(contents->bytes);
    if (held)
        prefixes = std::move(*held);
    else
        invalidJournal = true;
}

std::string TransitionRoutes::run(const std::vector<std::string>& arguments) {
    const ChildResult result =
        runChild("/sbin/route", arguments, {.input = ChildInput::nullDevice, .output = ChildOutput::joined});
    if (result.status != 0) throw Error(protectionCommandFailed, result.status);
    return decodeUTF8Lossy(result.output);
}

void TransitionRoutes::persist() const {
    createDirectories(journal.parent_path(), 0700);
    const auto text = writeJSON(Json(prefixes), SlashEscaping::plain);
    if (!text) throw Error(std::string(cocoaErrorDomain), 512);
    replaceFileAtomically(journal, *text);
    setPermissions(journal, 0600);
}

bool TransitionRoutes::owned(std::string_view prefix) const {
    std::string output;
    try {
        output = execute(lookUp(prefix));
    } catch (const std::exception&) {
        return false;
    }
    const auto fields = reportFields(output);
    const auto field = [&](std::string_view key) -> std::optional<std::string_view> {
        const auto it = fields.find(key);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    };
    return field("gateway") == gateway(prefix) && field("interface") == "lo0" &&
           field("flags").value_or("").find("BLACKHOLE") != std::string_view::npos;
}

void TransitionRoutes::begin() {
    if (invalidJournal) throw Error(protectionJournalInvalid, 1);
    if (!prefixes.empty()) {
        // Held already, perhaps since before a restart.
        if (auto failure = complete().failure) throw std::move(*failure);
        return;
    }
    // Never take over a route that nothing proves is ours.
    for (const auto prefix : protectionPrefixes)
        if (owned(prefix)) throw Error(protectionOccupied, 1);

    prefixes.assign(protectionPrefixes.begin(), protectionPrefixes.end());
    persist();

    // What the rollback must look at: every prefix whose add ran, the failed
    // one too, since a route command killed after it wrote to the routing
    // socket fails while the kernel keeps its route. end releases only what
    // is ours.
    std::vector<std::string> tried;
    std::optional<Error> failure;
    for (const auto& prefix : prefixes) {
        tried.push_back(prefix);
        try {
            execute(blackhole("add", prefix));
        } catch (const Error& error) {
            failure = error;
            break;
        }
        // route reports a refused add with status 0: only the look-up tells.
        if (!owned(prefix)) {
            failure = Error(protectionUnconfirmed, 1);
            break;
        }
    }
    if (!failure) return;

    prefixes = std::move(tried);
    persist();
    try {
        end();
    } catch (const Error&) {
        throw Error(protectionCleanupFailed, 1);
    }
    throw *failure;
}

TransitionRoutes::Laying TransitionRoutes::layMissing() {
    if (invalidJournal) throw Error(protectionJournalInvalid, 1);
    Laying laying;
    for (const auto& prefix : prefixes) {
        if (owned(prefix)) continue;
        try {
            execute(blackhole("add", prefix));
        } catch (const Error& error) {
            laying.failure = Error(protectionIncomplete, error.code);  // route's exit status
            continue;
        }
        // A refused add exits 0 as well: only the look-up tells.
        if (owned(prefix))
            laying.laid.push_back(prefix);
        else
            laying.failure = Error(protectionIncomplete, 1);
    }
    return laying;
}

TransitionRoutes::Laying TransitionRoutes::complete() {
    if (invalidJournal) throw Error(protectionJournalInvalid, 1);
    // What the journal lists is ours to lay again; a prefix it lacks is not
    // until it is journaled, and a route there that looks like ours belongs
    // to someone else.
    std::optional<Error> occupied;
    std::vector<std::string> unjournaled;
    for (const auto prefix : protectionPrefixes) {
        if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) continue;
        if (owned(prefix))
            occupied = Error(protectionOccupied, 1);
        else
            unjournaled.emplace_back(prefix);
    }
    if (!unjournaled.empty()) {
        prefixes.insert(prefixes.end(), unjournaled.begin(), unjournaled.end());
        persist();
    }
    Laying laying = layMissing();
    if (occupied) laying.failure = occupied;
    return laying;
}

bool TransitionRoutes::whole() const {
    return std::all_of(protectionPrefixes.begin(), protectionPrefixes.end(),
                       [this](std::string_view prefix) { return owned(prefix); });
}

void TransitionRoutes::end(const std::set<std::string>& shownOurs) {
    if (invalidJournal) throw Error(protectionJournalInvalid, 1);
    while (!prefixes.empty()) {
        const std::string prefix = prefixes.back();
        // A route that is gone or no longer ours is dropped without a command.
        if (shownOurs.contains(prefix) || owned(prefix)) execute(blackhole("delete", prefix));
        prefixes.pop_back();
        persist();
    }
    if (itemExists(journal)) removeItem(journal);
}

}  // namespace velmorandi
