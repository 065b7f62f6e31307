/*
 * Both classes keep only a path and look a key up in the property list stored there. The file is
 * read and parsed again on each call, so a change on disk shows at the next lookup, and nothing is
 * shared between calls.
 */
#include "platform/system/system_configuration.hpp"

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/property_list.hpp"

namespace velmorandi {
namespace {

// The member `key` of the dictionary stored in `file`.
std::optional<Json> memberOfStoredDictionary(const std::filesystem::path& file, std::string_view key) {
    std::optional<Json> root;
    try {
        root = readPropertyList(readFile(file));
    } catch (const Error&) {
        // An Error from reading or parsing counts as a missing value, so callers need no handler
        // for it.
        return std::nullopt;
    }
    if (!root || !root->is_object()) return std::nullopt;
    const auto member = root->find(key);
    // A null member is reported like an absent one.
    if (member == root->end() || member->is_null()) return std::nullopt;
    return *member;
}

}  // namespace

DynamicStore::DynamicStore(std::string_view, std::filesystem::path file) : file_(std::move(file)) {}

std::optional<Json> DynamicStore::copyValue(std::string_view key) const {
    return memberOfStoredDictionary(file_, key);
}

Preferences::Preferences(std::string_view, std::filesystem::path file) : file_(std::move(file)) {}

std::optional<Json> Preferences::getValue(std::string_view key) const {
    return memberOfStoredDictionary(file_, key);
}

}  // namespace velmorandi
