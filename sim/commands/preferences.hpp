#pragma once

// The network preferences and the dynamic store as the stand-in commands
// edit them: read whole, changed, replaced atomically, under one lock so two
// commands that edit at once never lose each other's change.

#include <string>

#include "platform/files/file_descriptor.hpp"
#include "platform/formats/json.hpp"

namespace velmorandi::sim {

// Held while a command reads, changes and replaces the preferences or the
// dynamic store: an exclusive lock on preferences.lock in the state
// directory.
class EditLock {
public:
    EditLock();

private:
    FileDescriptor fd_;
};

// The preferences as a dictionary; a missing or unreadable file holds none.
Json readPreferences();
// Replaces the preferences atomically, keeping the file's mode (0644 for a
// new one). Throws the platform's Error when it cannot.
void writePreferences(const Json& preferences);

// The dynamic store as a dictionary from store key to value; likewise.
Json readDynamicStore();
void writeDynamicStore(const Json& store);

// The store key of the primary network's state: "PrimaryService" (a
// service's identifier), "PrimaryInterface" (its device), "Router".
inline constexpr const char* globalIPv4Key = "State:/Network/Global/IPv4";

}  // namespace velmorandi::sim
