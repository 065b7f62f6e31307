/*
 * Reads and replaces the two dictionaries that the commands share, the preferences and the dynamic
 * store, through one common pair of helpers. Neither reading nor writing takes the lock: a command
 * that edits must hold an EditLock from before its read until after its write.
 */
#include "sim/commands/preferences.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>

#include "platform/error.hpp"
#include "platform/files/files.hpp"
#include "platform/formats/property_list.hpp"
#include "sim/commands/world.hpp"

namespace velmorandi::sim {
namespace fs = std::filesystem;
namespace {

Json readDictionary(const fs::path& file) {
    try {
        if (auto value = readPropertyList(readFile(file)); value && value->is_object()) return *value;
    } catch (const Error&) {
    }
    return Json::object();
}

void writeKeepingMode(const fs::path& file, const Json& value) {
    struct stat status {};
    // The mode is taken before the replacement, because afterwards the path names the new file.
    // The mask keeps the permission and special bits without the file type, so a file of 0600
    // stays 0600.
    const mode_t mode = ::stat(file.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0644;
    replaceFileAtomically(file, writeXMLPropertyList(value));
    setPermissions(file, mode);
}

}  // namespace

EditLock::EditLock() {
    std::error_code ignored;
    fs::create_directories(stateDirectory(), ignored);
    fd_ = FileDescriptor(::open((stateDirectory() / "preferences.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // Without the lock an edit still happens, as it would have before locks.
    if (fd_ && ::flock(fd_.get(), LOCK_EX) != 0) std::cerr << "cannot lock the preferences" << std::endl;
}

Json readPreferences() {
    return readDictionary(preferencesFile());
}

void writePreferences(const Json& preferences) {
    writeKeepingMode(preferencesFile(), preferences);
}

Json readDynamicStore() {
    return readDictionary(dynamicStoreFile());
}

void writeDynamicStore(const Json& store) {
    writeKeepingMode(dynamicStoreFile(), store);
}

}  // namespace velmorandi::sim
